/*
 * Tests for the download mode's argument parser and its help text. Each parser case lists the
 * arguments after the program path and the options expected back, and unset fields stay at their
 * CliOptions defaults. A value option takes the next argument whatever it looks like, the last
 * occurrence wins, and a value option with nothing after it leaves its field unset. There is no
 * --name=value form, names are case-sensitive, and unknown words such as --cli are ignored. The
 * usage test fixes the text line by line and checks that each description starts at character 23.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/cli.h"
#include "support/program_run.h"

namespace {

using app::CliOptions;
using test_support::split_lines;

struct OptionsCase {
  const char* name;
  std::vector<std::string> args;  // after the program path
  CliOptions want;
};

// Test names carry the case; gtest need not print the bytes of the case.
void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

// Starts from a default CliOptions and applies the given change, so each case spells out only the
// fields it expects to be set.
CliOptions with(auto&& change) {
  CliOptions options;
  change(options);
  return options;
}

class ParseCliOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(ParseCliOptions, ReadsEveryOptionAsTheDownloadModeDoes) {
  // Index 0 holds a program name, as in argv, ahead of the case's own arguments.
  std::vector<std::string> args{"ledger-hauler"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const CliOptions got = app::parse_cli_options(args);
  const CliOptions& want = GetParam().want;
  EXPECT_EQ(got.account, want.account);
  EXPECT_EQ(got.date, want.date);
  EXPECT_EQ(got.from, want.from);
  EXPECT_EQ(got.to, want.to);
  EXPECT_EQ(got.profile, want.profile);
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.redownload, want.redownload);
  EXPECT_EQ(got.help, want.help);
}

// The profile cases accept only unsigned decimals with at most one leading plus and any leading
// zeros, up to UINT64_MAX. Anything else, including overflow, a blank, a sign of minus or a
// following option name, leaves profile unset, and a bad later value clears a good earlier one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCliOptions,
    ::testing::Values(
        OptionsCase{"Nothing", {"--cli"}, {}},
        OptionsCase{"EveryOption",
                    {"--cli", "--account", "40702810000000000001", "--date", "2024-03-05", "--from", "2024-01-01",
                     "--to", "2024-01-31", "--profile", "1", "--out", "out", "--redownload"},
                    with([](CliOptions& o) {
                      o.account = "40702810000000000001";
                      o.date = "2024-03-05";
                      o.from = "2024-01-01";
                      o.to = "2024-01-31";
                      o.profile = 1;
                      o.out = "out";
                      o.redownload = true;
                    })},
        OptionsCase{"DateAsLastArgumentIsUnset", {"--cli", "--date", "2024-01-01", "--date"}, {}},
        OptionsCase{"ValueThatLooksLikeAnOption",
                    {"--out", "--redownload", "--account", "-h"},
                    with([](CliOptions& o) {
                      // --out swallows «--redownload» and --account swallows «-h», so neither
                      // redownload nor help gets set.
                      o.out = "--redownload";
                      o.account = "-h";
                    })},
        OptionsCase{"LaterOccurrenceWins", {"--from", "2024-01-01", "--from", "2024-02-01"},
                    with([](CliOptions& o) { o.from = "2024-02-01"; })},
        OptionsCase{"NoEqualsForm", {"--date=2024-01-01"}, {}},
        OptionsCase{"CaseSensitive", {"--DATE", "2024-01-01", "-H", "--Help"}, {}},
        OptionsCase{"ShortHelp", {"-h"}, with([](CliOptions& o) { o.help = true; })},
        OptionsCase{"LongHelpAmongOthers", {"--redownload", "--help", "--cli"}, with([](CliOptions& o) {
                      // Help does not stop the parse: the --redownload before it is still kept.
                      o.help = true;
                      o.redownload = true;
                    })},
        OptionsCase{"ProfilePlus", {"--profile", "+1"}, with([](CliOptions& o) { o.profile = 1; })},
        OptionsCase{"ProfileLeadingZeros", {"--profile", "007"}, with([](CliOptions& o) { o.profile = 7; })},
        OptionsCase{"ProfileLargest", {"--profile", "18446744073709551615"},
                    with([](CliOptions& o) { o.profile = UINT64_MAX; })},
        OptionsCase{"ProfileOverflow", {"--profile", "18446744073709551616"}, {}},
        OptionsCase{"ProfileNegative", {"--profile", "-1"}, {}},
        OptionsCase{"ProfileWord", {"--profile", "one"}, {}},
        OptionsCase{"ProfileLonePlus", {"--profile", "+"}, {}},
        OptionsCase{"ProfileDoublePlus", {"--profile", "++1"}, {}},
        OptionsCase{"ProfileEmpty", {"--profile", ""}, {}},
        OptionsCase{"ProfileBlank", {"--profile", " 1"}, {}},
        OptionsCase{"ProfileTrailingWord", {"--profile", "1x"}, {}},
        OptionsCase{"ProfileLast", {"--profile", "2", "--profile"}, {}},
        OptionsCase{"BadProfileUnsetsAnEarlierOne", {"--profile", "2", "--profile", "x"}, {}},
        OptionsCase{"ProfileValueIsConsumed", {"--profile", "--redownload"}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(CliUsage, IsTheFixedTextWithDescriptionsInColumn23) {
  const std::vector<std::string> lines = split_lines(std::string(app::cli_usage()));
  const std::vector<std::string> want{
      "ledger-hauler --cli [опции]",
      "",
      "--account <20 цифр>   качать только этот счёт",
      "--date <ГГГГ-ММ-ДД>   одна дата (по умолчанию «с последней выгрузки»)",
      "--from <дата>         начало периода",
      "--to <дата>           конец периода (включительно)",
      "--profile <N>         только аккаунт с индексом N",
      "--out <папка>         куда сохранять (по умолчанию из конфига/папка программы)",
      "--redownload          качать заново, даже если файл уже есть",
      "",
  };
  EXPECT_EQ(lines, want);
  EXPECT_TRUE(app::cli_usage().ends_with("\n\n"));
  // The index starts past the heading and its blank line and stops before the trailing blank, so
  // only the option lines are checked.
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    // Column 23 counts characters, not bytes: the Cyrillic placeholders are two bytes each.
    size_t chars = 0;
    size_t at = 0;
    // Counts 22 characters by their lead bytes, skipping UTF-8 continuation bytes of the form
    // 10xxxxxx; for «--date <ГГГГ-ММ-ДД>   » the 22 characters are 19 of text and three spaces,
    // though they take more bytes.
    for (; at < lines[i].size() && chars < 22; ++at) chars += (static_cast<unsigned char>(lines[i][at]) & 0xC0) != 0x80;
    while (at < lines[i].size() && (static_cast<unsigned char>(lines[i][at]) & 0xC0) == 0x80) ++at;
    // Character 22 must be a space and character 23 must not be, so the description begins exactly
    // in column 23.
    EXPECT_EQ(lines[i][at - 1], ' ') << lines[i];
    EXPECT_NE(lines[i][at], ' ') << lines[i];
  }
}

}  // namespace
