#include "platform/json.h"

#include <limits>
#include <set>

#include "platform/text.h"

namespace platform {

namespace {

// Thrown from the parser callback to stop at the first key that repeats; caught in parse_json.
struct DuplicateKey {
  std::string key;
};

// What was found instead, for an error text: a number as written, anything else by its kind only, so that no
// string (it may be a secret) ever reaches a message.
std::string found(const Json& value) {
  if (value.is_number()) return value.dump();
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "логическое значение";
    case Json::value_t::string: return "строка";
    case Json::value_t::array: return "массив";
    case Json::value_t::object: return "объект";
    default: return "двоичные данные";  // binary: a parsed document holds no other kind
  }
}

// What a reader wanted and what it found: "ожидалась строка, а не 7".
std::string mismatch(std::string_view expected, const Json& value) {
  return std::string(expected) + ", а не " + found(value);
}

template <class U>
Result<void> read_unsigned(const Json& value, U& out, std::string_view expected) {
  // A JSON integer is number_unsigned when it is not negative, number_integer when it is; a number with a
  // fraction or exponent is number_float and never an integer here.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > std::numeric_limits<U>::max()) return fail(mismatch(expected, value));
    out = static_cast<U>(v);
    return {};
  }
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) {  // "-0"
    out = 0;
    return {};
  }
  return fail(mismatch(expected, value));
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  // nlohmann/json skips a byte-order mark on its own; a JSON text must not start with one (RFC 8259, 8.1).
  if (text.starts_with("\xEF\xBB\xBF")) return fail("метка порядка байтов перед JSON");
  if (!is_valid_utf8(text)) return fail("JSON не в UTF-8");

  // One set of the keys seen so far per open object, innermost last.
  std::vector<std::set<std::string>> open_objects;
  const Json::parser_callback_t check_keys = [&open_objects](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open_objects.empty() && !open_objects.back().insert(key).second) throw DuplicateKey{key};
        break;
      }
      default:
        break;
    }
    return true;
  };

  // The parser's text quotes the token it stopped at, and a key is the writer's: both come as peer excerpts.
  return guard_memory([&]() -> Result<Json> {
    try {
      return Json::parse(text.begin(), text.end(), check_keys, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const DuplicateKey& dup) {
      return fail("ключ \"" + peer_excerpt(dup.key) + "\" повторяется");
    } catch (const Json::exception& e) {
      return fail(peer_excerpt(e.what()));
    }
  });
}

std::string to_pretty_json(const OrderedJson& value) {
  return value.dump(2, ' ', /*ensure_ascii=*/false, OrderedJson::error_handler_t::replace);
}

Result<void> read_json_value(const Json& value, std::string& out) {
  if (!value.is_string()) return fail(mismatch("ожидалась строка", value));
  out = value.get<std::string>();
  return {};
}

Result<void> read_json_value(const Json& value, bool& out) {
  if (!value.is_boolean()) return fail(mismatch("ожидалось true или false", value));
  out = value.get<bool>();
  return {};
}

Result<void> read_json_value(const Json& value, std::uint16_t& out) {
  return read_unsigned(value, out, "ожидалось 16-битное целое без знака");
}

Result<void> read_json_value(const Json& value, std::uint32_t& out) {
  return read_unsigned(value, out, "ожидалось 32-битное целое без знака");
}

Result<void> read_json_value(const Json& value, std::uint64_t& out) {
  return read_unsigned(value, out, "ожидалось 64-битное целое без знака");
}

Result<void> read_json_value(const Json& value, std::int64_t& out) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(mismatch("ожидалось 64-битное целое", value));
    out = static_cast<std::int64_t>(v);
    return {};
  }
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return {};
  }
  return fail(mismatch("ожидалось 64-битное целое", value));
}

namespace {

const Json* value_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> json_string_at(const Json& object, std::string_view key) {
  const Json* value = value_at(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> json_bool_at(const Json& object, std::string_view key) {
  const Json* value = value_at(object, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::uint64_t> json_unsigned_at(const Json& object, std::string_view key) {
  const Json* value = value_at(object, key);
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

std::optional<std::string> json_first_nonblank_at(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* value = value_at(object, key);
    if (!value || !value->is_string()) continue;
    std::string_view text = trim(value->get_ref<const std::string&>());
    if (!text.empty()) return std::string(text);
  }
  return std::nullopt;
}

}  // namespace platform
