// How the bank's order and task replies are read during a statement download.

#include <gtest/gtest.h>

#include "bank/statement_reply.h"

namespace {

using nlohmann::json;

// A number is taken from a JSON unsigned integer, or from a string of digits with at most one '+'.
// Strings are trimmed of white space first and then stripped of quote characters. In an object,
// "id" is tried first, then taskId or task_id, and a key that yields no number moves on. Negative,
// fractional, exponent and over-64-bit values give none, and nested objects and arrays are not
// searched.
TEST(TaskNumber, AcceptsEveryWrittenForm) {
  struct Case {
    const char* reply;
    std::optional<uint64_t> number;
  } cases[] = {
      {"12", 12},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // past 64 bits
      {"-12", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {R"("77")", 77},
      {R"("\"77\"")", 77},           // digits wrapped in double-quote characters
      {R"(" \"\"77\" ")", 77},
      {R"("+12")", 12},
      {R"("-12")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("++12")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("1 2")", std::nullopt},
      {R"("\" 77\"")", std::nullopt},   // white space is trimmed before the quotes, not after
      {R"("99999999999999999999")", std::nullopt},
      {R"({"taskId":"123"})", 123},
      {R"({"id":-5,"taskId":9})", 9},
      {R"({"id":"x","task_id":4})", 4},
      {R"({"id":1,"taskId":2})", 1},
      {R"({"id":1.5})", std::nullopt},
      {R"({"task":5})", std::nullopt},
      {R"({"id":{"id":5}})", std::nullopt},
      {"[5]", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sber::task_number(json::parse(c.reply)), c.number) << c.reply;
}

// A plain-text body is trimmed and accepted only if it starts with "http", since that is a prefix
// test and "httpfoo" passes. A JSON string gets the same test. In an object, "url" is tried before
// downloadUrl, and a non-string or blank value falls through to the next key. Arrays and numbers
// give none.
TEST(FileAddress, FollowsTheOrderOfRules) {
  struct Case {
    const char* body;
    std::optional<std::string> address;
  } cases[] = {
      {"", std::nullopt},
      {" \r\n ", std::nullopt},
      {" https://files.bank/x?a=1 \n", "https://files.bank/x?a=1"},
      {"httpfoo", "httpfoo"},
      {"ftp://files", std::nullopt},
      {"not ready", std::nullopt},
      {R"("  https://files.bank/x  ")", "https://files.bank/x"},
      {R"("/relative")", std::nullopt},
      {R"({"url":"  /files/1 2  "})", "/files/1 2"},  // keys get no "http" test
      {R"({"url":"   ","link":"https://l"})", "https://l"},
      {R"({"url":5,"href":"h"})", "h"},
      {R"({"downloadUrl":"https://d","url":"https://u"})", "https://u"},
      {R"({"state":"IN_PROGRESS"})", std::nullopt},
      {"[\"https://x\"]", std::nullopt},
      {"42", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sber::file_address(c.body), c.address) << c.body;
}

// "state" decides whenever it is present; "status" is read only when "state" is absent. Values
// come back untrimmed. A body that is not a JSON object gives none.
TEST(TaskState, IsTheStateOrTheStatusWhenTheyAreStrings) {
  struct Case {
    const char* body;
    std::optional<std::string> state;
  } cases[] = {
      {R"({"state":"IN_PROGRESS"})", "IN_PROGRESS"},
      {R"({"status":"CREATED"})", "CREATED"},
      {R"({"state":" A ","status":"B"})", " A "},
      {R"({"state":3,"status":"B"})", std::nullopt},  // a present "state" of another type hides "status"
      {R"({"state":null})", std::nullopt},
      {R"({"state":""})", ""},
      {R"("IN_PROGRESS")", std::nullopt},
      {"", std::nullopt},
      {"oops", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sber::task_state(c.body), c.state) << c.body;
}

// The extension is .zip only when the bytes start with "PK", and a single "P" is not enough. The
// date loses its dashes, and the account number is kept as given.
TEST(SuggestedName, TakesZipOnlyForBytesThatBeginWithPK) {
  EXPECT_EQ(sber::suggested_statement_name("2024-01-31", "40702810000000000001", "PK\x03\x04"),
            "выписка_20240131_40702810000000000001.zip");
  EXPECT_EQ(sber::suggested_statement_name("2024-01-31", "4070", "PK"), "выписка_20240131_4070.zip");
  EXPECT_EQ(sber::suggested_statement_name("2024-01-31", "4070", "P"), "выписка_20240131_4070.txt");
  EXPECT_EQ(sber::suggested_statement_name("2024-01-31", "4070", "1CClientBankExchange"),
            "выписка_20240131_4070.txt");
  EXPECT_EQ(sber::suggested_statement_name("2024-01-31", "4070", ""), "выписка_20240131_4070.txt");
}

}  // namespace
