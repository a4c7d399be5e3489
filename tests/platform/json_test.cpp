/*
 * Exercises the JSON layer end to end: parse_json turns text into a Json value or an error string,
 * to_pretty_json renders an OrderedJson, and read_json_value and read_json_key convert parsed
 * values into C++ types. Parsing tests compare results against values built with the library's
 * initializer syntax. Rejection tests check exact wording only for this code's own checks:
 * duplicate keys, a byte order mark and non-UTF-8 text. Conversion tests go through read_as, which
 * parses and then converts, so its inputs are meant to be valid JSON and a nullopt reports a
 * refused conversion.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

namespace {

using platform::Json;
using platform::OrderedJson;

TEST(Json, ParsesWellFormedDocuments) {
  // Besides plain values, the cases check that leading and trailing space, CR, LF and tab are
  // skipped, that non-ASCII UTF-8 keys and values pass through unchanged, and that a bare scalar
  // such as 42 is a whole document.
  const struct {
    const char* text;
    Json expected;
  } cases[] = {
      {R"({"a": 1, "b": [true, null, "x"]})", Json{{"a", 1}, {"b", {true, nullptr, "x"}}}},
      {R"([{"k": 1}, {"k": 2}])", Json::array({{{"k", 1}}, {{"k", 2}}})},        // same key in sibling objects
      {R"({"a": {"k": 1}, "b": {"k": 2}})", Json{{"a", {{"k", 1}}}, {"b", {{"k", 2}}}}},
      {R"({"a": {"a": 1}})", Json{{"a", {{"a", 1}}}}},                            // same key at two levels
      {" \r\n\t{\"ш\": \"Выписки\"} \n", Json{{"ш", "Выписки"}}},
      {"42", Json(42)},
  };
  // ASSERT stops at the first text that fails to parse, and prints the parser's error next to the
  // offending input.
  for (const auto& c : cases) {
    auto parsed = platform::parse_json(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

// Each duplicate-key case reports the first repeated key by name at any depth, including a repeat
// back at the outer level after an inner object reused the name. This fault is reported ahead of
// the syntax error that follows it in the unterminated case.
TEST(Json, RejectsWhatAStrictReaderMust) {
  const struct {
    std::string_view text;
    std::string error;  // exact, or empty when only the failure matters (the library's own wording)
  } cases[] = {
      {R"({"a": 1, "a": 2})", "ключ \"a\" повторяется"},
      {R"({"a": 1, "a": 1})", "ключ \"a\" повторяется"},
      {R"({"x": {"b": 1, "c": 2, "b": 3}})", "ключ \"b\" повторяется"},
      {R"({"a": {"a": 1}, "a": 2})", "ключ \"a\" повторяется"},  // back at the outer level after the inner one
      {R"([{"k": [{"q": 1, "q": 2}]}])", "ключ \"q\" повторяется"},
      {R"({"a": 1, "a": 2, )", "ключ \"a\" повторяется"},        // the first fault wins over a later syntax error
      {"\xEF\xBB\xBF{}", "метка порядка байтов перед JSON"},
      {"{\"a\": \"\xFF\"}", "JSON не в UTF-8"},
      {"", ""},
      {"{", ""},
      {"{} {}", ""},
      {"{\"a\": 1} // note", ""},
      {"{\"a\": 1,}", ""},
      {"{'a': 1}", ""},
  };
  for (const auto& c : cases) {
    auto parsed = platform::parse_json(c.text);
    // Empty input, an unclosed object, trailing data, a comment, a trailing comma and single
    // quotes only need some non-empty message.
    ASSERT_FALSE(parsed) << c.text;
    if (!c.error.empty()) EXPECT_EQ(parsed.error(), c.error) << c.text;
    else EXPECT_FALSE(parsed.error().empty()) << c.text;
  }
}

// OrderedJson keeps assignment order, so zeta precedes alpha. The output indents by two spaces and
// writes empty containers as [] and {} on one line. It escapes backslash and double quote but
// leaves the slash, and nothing follows the closing brace.
TEST(Json, PrettyPrintsInInsertionOrderWithoutAFinalLineEnd) {
  OrderedJson doc = OrderedJson::object();
  doc["zeta"] = "Выписки";
  doc["alpha"] = 1;
  doc["list"] = {"a", "b"};
  doc["empty_list"] = OrderedJson::array();
  doc["empty_map"] = OrderedJson::object();
  doc["map"] = {{"k", true}};
  doc["path"] = "D:\\x\"y\"/z";
  EXPECT_EQ(platform::to_pretty_json(doc),
            "{\n"
            "  \"zeta\": \"Выписки\",\n"
            "  \"alpha\": 1,\n"
            "  \"list\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"map\": {\n"
            "    \"k\": true\n"
            "  },\n"
            "  \"path\": \"D:\\\\x\\\"y\\\"/z\"\n"
            "}");
}

// The invalid byte 0xFF comes out as EF BF BD, the UTF-8 form of U+FFFD, instead of an exception.
TEST(Json, PrettyPrintNeverThrowsOnBadUtf8) {
  OrderedJson doc = {{"k", std::string("a\xFF")}};
  EXPECT_EQ(platform::to_pretty_json(doc), "{\n  \"k\": \"a\xEF\xBF\xBD\"\n}");
}

// Reads a value of type T from JSON text; nullopt when the strict conversion fails.
template <class T>
std::optional<T> read_as(const char* text) {
  auto parsed = platform::parse_json(text);
  EXPECT_TRUE(parsed) << text;
  // The target is value-initialised and discarded on failure, so callers see either a fully
  // converted value or nullopt.
  T value{};
  if (!platform::read_json_value(*parsed, value)) return std::nullopt;
  return value;
}

// Only JSON integers within the target's range are accepted. "-0" reads as 0, but integral values
// in fractional or exponent form (993.0, 9.93e2), quoted numbers, null, bools and arrays are
// refused, and so is each upper bound plus one.
TEST(Json, ReadsNumbersStrictly) {
  EXPECT_EQ(read_as<std::uint16_t>("993"), 993);
  EXPECT_EQ(read_as<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(read_as<std::uint16_t>("0"), 0);
  EXPECT_EQ(read_as<std::uint16_t>("-0"), 0);
  for (const char* bad : {"65536", "70000", "-1", "993.0", "9.93e2", "\"993\"", "null", "true", "[993]"})
    EXPECT_EQ(read_as<std::uint16_t>(bad), std::nullopt) << bad;

  EXPECT_EQ(read_as<std::uint32_t>("4294967295"), 4294967295u);
  for (const char* bad : {"4294967296", "-1", "1.5"}) EXPECT_EQ(read_as<std::uint32_t>(bad), std::nullopt) << bad;

  EXPECT_EQ(read_as<std::uint64_t>("18446744073709551615"), 18446744073709551615ull);
  for (const char* bad : {"18446744073709551616", "-5"}) EXPECT_EQ(read_as<std::uint64_t>(bad), std::nullopt) << bad;

  EXPECT_EQ(read_as<std::int64_t>("-5"), -5);
  EXPECT_EQ(read_as<std::int64_t>("9223372036854775807"), INT64_MAX);
  // One past INT64_MAX fails for int64, even though the same text reads fine as uint64 above.
  EXPECT_EQ(read_as<std::int64_t>("9223372036854775808"), std::nullopt);
}

// Kinds are never coerced: null is not an empty string or list, 0 is not false, and one wrong
// element fails the whole list.
TEST(Json, ReadsTextsFlagsListsAndMapsStrictly) {
  EXPECT_EQ(read_as<std::string>("\"x\""), "x");
  EXPECT_EQ(read_as<std::string>("null"), std::nullopt);
  EXPECT_EQ(read_as<std::string>("1"), std::nullopt);
  EXPECT_EQ(read_as<bool>("false"), false);
  EXPECT_EQ(read_as<bool>("0"), std::nullopt);
  EXPECT_EQ(read_as<bool>("\"true\""), std::nullopt);

  using List = std::vector<std::string>;
  EXPECT_EQ(read_as<List>("[\"a\", \"b\"]"), (List{"a", "b"}));
  EXPECT_EQ(read_as<List>("[]"), List{});
  EXPECT_EQ(read_as<List>("null"), std::nullopt);
  EXPECT_EQ(read_as<List>("[\"a\", 1]"), std::nullopt);

  using Optional = std::optional<std::uint64_t>;
  // For std::optional, null gives an engaged result holding an empty optional, which differs from
  // the nullopt that reports a refused conversion.
  EXPECT_EQ(read_as<Optional>("null"), std::optional<Optional>(Optional{}));
  EXPECT_EQ(read_as<Optional>("3600"), std::optional<Optional>(3600u));
  EXPECT_EQ(read_as<Optional>("\"3600\""), std::nullopt);

  using Nested = std::optional<std::vector<std::map<std::string, std::string>>>;
  // Optionals, vectors and maps compose, and an empty object reads as an empty map.
  EXPECT_EQ(read_as<Nested>(R"([{"a": "1"}, {}])"),
            std::optional<Nested>(Nested{{std::map<std::string, std::string>{{"a", "1"}}, {}}}));

  using Map = std::map<std::string, std::string>;
  // Key order in the text is irrelevant to std::map. An array is not a map, and a null value fails
  // the string element type.
  EXPECT_EQ(read_as<Map>(R"({"b": "2", "a": "1"})"), (Map{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(read_as<Map>("[]"), std::nullopt);
  EXPECT_EQ(read_as<Map>(R"({"a": null})"), std::nullopt);
}

// Messages give the quoted key, a bracketed index for list elements, and the expected type. A bad
// number is quoted by value, but a bad string is named only by its kind, so the port's string
// never appears.
TEST(Json, ErrorTextsNameTheKeyAndNeverAStringValue) {
  auto doc = platform::parse_json(R"({"port": "secret-value", "list": ["a", 7], "n": 70000})");
  ASSERT_TRUE(doc);
  std::uint16_t port = 1;
  auto r = platform::read_json_key(*doc, "port", port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "\"port\": ожидалось 16-битное целое без знака, а не строка");
  EXPECT_EQ(port, 1) << "the target is left alone on failure";

  std::vector<std::string> list{"kept"};
  r = platform::read_json_key(*doc, "list", list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "\"list\": [1]: ожидалась строка, а не 7");
  // A failed element leaves the vector's earlier contents intact rather than a partial list.
  EXPECT_EQ(list, std::vector<std::string>{"kept"});

  // An out-of-range number is named by value, here 70000 against a 16-bit unsigned target.
  r = platform::read_json_key(*doc, "n", port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "\"n\": ожидалось 16-битное целое без знака, а не 70000");
}

// An absent key counts as success and leaves the target untouched; JsonKey::Required turns absence
// into an error naming the key.
TEST(Json, MissingKeysAreLeftAloneUnlessRequired) {
  auto doc = platform::parse_json(R"({"a": "x"})");
  ASSERT_TRUE(doc);
  std::string value = "default";
  EXPECT_TRUE(platform::read_json_key(*doc, "b", value));
  EXPECT_EQ(value, "default");
  auto r = platform::read_json_key(*doc, "b", value, platform::JsonKey::Required);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "нет ключа \"b\"");
  EXPECT_TRUE(platform::read_json_key(*doc, "a", value, platform::JsonKey::Required));
  EXPECT_EQ(value, "x");

  // On a non-object document, even an optional key read fails.
  auto array = platform::parse_json("[]");
  ASSERT_TRUE(array);
  EXPECT_FALSE(platform::read_json_key(*array, "a", value));
}

}  // namespace
