#pragma once
// The message of a job channel: one of a fixed set of records, held in a std::variant. A message type names its
// records as nested aliases, so that `JobMsg::OpenUrl` reads the same wherever it is used, and derives from this
// template for the conversions and the two questions every receiver asks.

#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

template <class... Records>
struct VariantMessage {
  using Variant = std::variant<Records...>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  VariantMessage(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: every record converts to a message

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }

  Variant value;
};

}  // namespace platform
