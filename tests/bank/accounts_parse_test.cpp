/*
 * Checks how sber::parse_accounts turns a reply's JSON into Account records (number, label, open
 * date, close date) and how sber::json_text_field picks a text value among keys. Each ParseCase
 * pairs a reply with the whole list expected, and the parameterised suite parses every reply and
 * compares the lists. The cases cover where the list is looked up (top-level accounts, then
 * claims.accounts), which key supplies a number, name, currency or date, trimming, skipping blank
 * numbers and non-object entries, the label built from number and currency, and replacement of
 * control and format characters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bank/accounts.h"

namespace {

using nlohmann::json;
using sber::Account;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct ParseCase {
  const char* name;
  const char* reply;
  std::vector<Account> accounts;
};

// Lets gtest print a failing case by its name instead of its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseAccounts : public ::testing::TestWithParam<ParseCase> {};

// Compares the full vector, so order, count and every field of each Account matter.
TEST_P(ParseAccounts, ReadsTheList) { EXPECT_EQ(sber::parse_accounts(json::parse(GetParam().reply)), GetParam().accounts); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseAccounts,
    ::testing::Values(
        ParseCase{"top-level list",
                  R"({"accounts": [{"accountNumber": " 40702810000000000001 ", "alias": " Основной ",
                      "currency": "RUB", "openDate": "2020-01-15", "closeDate": "2024-12-31"}]})",
                  {{"40702810000000000001", "Основной", "2020-01-15", "2024-12-31"}}},
        ParseCase{"accounts an object and no claims", R"({"accounts": {"accountNumber": "1"}})", {}},
        ParseCase{"inside claims", R"({"claims": {"accounts": [{"number": "2"}]}})", {{"2", "2", {}, {}}}},
        ParseCase{"top-level accounts not a list falls back to claims",
                  R"({"accounts": null, "claims": {"accounts": [{"account": "3"}]}})", {{"3", "3", {}, {}}}},
        ParseCase{"claims accounts not a list", R"({"claims": {"accounts": "x"}})", {}},
        ParseCase{"not an object", R"([{"accountNumber": "1"}])", {}},
        ParseCase{"the present number key decides",
                  R"({"accounts": [{"accountNumber": null, "number": "4"}, {"number": 5, "account": "5"}]})", {}},
        ParseCase{"number keys fall back when absent", R"({"accounts": [{"account": "6"}]})", {{"6", "6", {}, {}}}},
        ParseCase{"blank number skipped, others trimmed",
                  R"({"accounts": [{"accountNumber": "   "}, {"accountNumber": "\t7\n"}, "junk", 8]})",
                  {{"7", "7", {}, {}}}},
        ParseCase{"label from currency when the name is blank",
                  R"({"accounts": [{"accountNumber": "9", "alias": "  ", "currency": "USD"}]})",
                  {{"9", "9 (USD)", {}, {}}}},
        ParseCase{"the present name key decides",
                  R"({"accounts": [{"accountNumber": "10", "alias": 1, "name": "Второй", "currency": "EUR"}]})",
                  {{"10", "10 (EUR)", {}, {}}}},
        ParseCase{"name keys fall back when absent",
                  R"({"accounts": [{"accountNumber": "11", "accountName": " Третий "}]})",
                  {{"11", "Третий", {}, {}}}},
        ParseCase{"currency not a string",
                  R"({"accounts": [{"accountNumber": "12", "currency": 643}]})", {{"12", "12", {}, {}}}},
        ParseCase{"date keys fall back when not a string",
                  R"({"accounts": [{"accountNumber": "13", "openDate": 20200115, "open_date": " 2020-01-15 ",
                      "closeDate": null, "close_date": "   "}]})",
                  {{"13", "13", "2020-01-15", {}}}},
        ParseCase{"control and format characters of a number, a name, a currency and a date are replaced",
                  R"({"accounts": [{"accountNumber": "40702810938000012345\u001b[8m", "alias": "a\nb\u202ec",
                                    "closeDate": "2025-01-01\n\u001b[2J"},
                                   {"accountNumber": "14\u202e", "currency": "\u0007RUB\u200b"}]})",
                  {{"40702810938000012345\uFFFD[8m", "a\uFFFDb\uFFFDc", {}, "2025-01-01\uFFFD\uFFFD[2J"},
                   {"14\uFFFD", "14\uFFFD (\uFFFDRUB\uFFFD)", {}, {}}}}));

// The first key holding a string decides and is trimmed; a key that is missing or holds a
// non-string such as 1 is skipped to the next, unlike parse_accounts's number and name keys, where
// a present non-string key decides.
TEST(JsonTextField, FirstStringWins) {
  auto v = json::parse(R"({"a": " x ", "b": "y", "n": 1, "blank": "  ", "null": null})");
  EXPECT_EQ(sber::json_text_field(v, "a", "b"), "x");
  EXPECT_EQ(sber::json_text_field(v, "n", "b"), "y");
  EXPECT_EQ(sber::json_text_field(v, "missing", "b"), "y");
  // "blank" holds a string, so it decides; trimmed to nothing it gives nullopt instead of going on
  // to "b".
  EXPECT_EQ(sber::json_text_field(v, "blank", "b"), std::nullopt) << "a blank string ends the search";
  EXPECT_EQ(sber::json_text_field(v, "null", "n"), std::nullopt);
  // A non-object value gives nullopt whatever the keys.
  EXPECT_EQ(sber::json_text_field(json::parse("[]"), "a", "b"), std::nullopt);
}

}  // namespace
