#pragma once
// JSON on nlohmann/json.
//
// Reading is strict: the text must be UTF-8 without a byte-order mark, and a key that occurs twice in any object
// makes the whole document unreadable (nlohmann/json would silently keep the last one). Typed reading of single
// keys fails on a value of the wrong type or out of range instead of converting it.
//
// Writing uses ordered_json, so that keys come out in the order the code adds them, pretty-printed with a
// two-blank indent and no line end after the closing bracket.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace platform {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses one whole JSON document. The error is a short text for the caller to put after its own prefix: the
// library's own message for bad syntax, else a repeated key, a byte-order mark or bytes that are not UTF-8.
Result<Json> parse_json(std::string_view text);

// One key per line, two blanks per level, UTF-8 as it is, no line end at the end. Never fails: a text that is
// not valid UTF-8 has its bad bytes replaced by U+FFFD.
std::string to_pretty_json(const OrderedJson& value);

// Strict conversion of one value. The error names what was expected and what was found ("ожидалась строка, а не
// 7"); the target is left unchanged on failure.
Result<void> read_json_value(const Json& value, std::string& out);
Result<void> read_json_value(const Json& value, bool& out);
Result<void> read_json_value(const Json& value, std::uint16_t& out);
Result<void> read_json_value(const Json& value, std::uint32_t& out);
Result<void> read_json_value(const Json& value, std::uint64_t& out);
Result<void> read_json_value(const Json& value, std::int64_t& out);

// Declared together first, so that the templates below can nest one another (a list of maps, an optional list).
template <class T>
Result<void> read_json_value(const Json& value, std::optional<T>& out);
template <class T>
Result<void> read_json_value(const Json& value, std::vector<T>& out);
template <class T>
Result<void> read_json_value(const Json& value, std::map<std::string, T>& out);

// An optional value: null gives nullopt, anything else must convert to T.
template <class T>
Result<void> read_json_value(const Json& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T converted{};
  if (auto r = read_json_value(value, converted); !r) return r;
  out = std::move(converted);
  return {};
}

template <class T>
Result<void> read_json_value(const Json& value, std::vector<T>& out) {
  if (!value.is_array()) return fail("ожидался массив");
  std::vector<T> items;
  items.reserve(value.size());
  for (const Json& item : value) {
    T converted{};
    if (auto r = read_json_value(item, converted); !r)
      return fail("[" + std::to_string(items.size()) + "]: " + r.error());
    items.push_back(std::move(converted));
  }
  out = std::move(items);
  return {};
}

template <class T>
Result<void> read_json_value(const Json& value, std::map<std::string, T>& out) {
  if (!value.is_object()) return fail("ожидался объект");
  std::map<std::string, T> entries;
  for (const auto& [key, item] : value.items()) {
    T converted{};
    if (auto r = read_json_value(item, converted); !r) return fail("\"" + key + "\": " + r.error());
    entries.emplace(key, std::move(converted));
  }
  out = std::move(entries);
  return {};
}

// Lenient readers of server replies: a key that is missing, a value of another JSON type, or a value that is no
// object gives none.
std::optional<std::string> json_string_at(const Json& object, std::string_view key);
std::optional<bool> json_bool_at(const Json& object, std::string_view key);
// A non-negative integer; a negative number or one with a fraction gives none.
std::optional<std::uint64_t> json_unsigned_at(const Json& object, std::string_view key);
// The first of `keys` whose value is a string that is not blank, trimmed; none when there is none.
std::optional<std::string> json_first_nonblank_at(const Json& object, std::initializer_list<std::string_view> keys);

enum class JsonKey { Optional, Required };

// Reads one key of an object into out. A missing optional key leaves out as it is; a missing required key, a
// value of the wrong type or out of range is an error that names the key.
template <class T>
Result<void> read_json_key(const Json& object, const std::string& key, T& out,
                           JsonKey presence = JsonKey::Optional) {
  if (!object.is_object()) return fail("ожидался объект");
  auto it = object.find(key);
  if (it == object.end()) {
    if (presence == JsonKey::Required) return fail("нет ключа \"" + key + "\"");
    return {};
  }
  if (auto r = read_json_value(*it, out); !r) return fail("\"" + key + "\": " + r.error());
  return {};
}

}  // namespace platform
