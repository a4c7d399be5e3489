/*
 * Checks how the program picks its path from the command line and what each path leaves behind.
 * wants_download_cli and first_mail_switch are tested on argument lists alone, and start_banner on
 * a fixed executable path. The remaining tests start the built program in a ProgramFolder of its
 * own and read its standard output and error, its exit code and logs/startup.log, whose lines
 * messages() strips of their time stamps. A run with no mode switch goes to the window, which
 * fails for want of a display and still ends with zero. Help for --cli and the mail switches never
 * reach the window.
 */
#include "app/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "app/cli.h"
#include "support/program_run.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using test_support::ProgramFolder;
using test_support::split_lines;

// args holds the whole argv, program name first, because the two checks treat that first entry
// differently.
struct DispatchCase {
  const char* name;
  std::vector<std::string> args;  // the program name first
  bool cli;
  std::optional<mail::MailSwitch> mail;
};

// Test names carry the case; gtest need not print the bytes of the case.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

// One instance per DispatchCase, each named by its name field.
class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

// wants_download_cli looks at every entry, the program name included (CliAsProgramName).
// first_mail_switch skips the program name and returns the first mail switch after it. Both match
// whole words exactly, so "--CLI", "-cli" and "--mail-probe=1" are ignored.
TEST_P(Dispatch, PicksTheDownloadModeThenTheFirstMailSwitch) {
  EXPECT_EQ(app::wants_download_cli(GetParam().args), GetParam().cli);
  EXPECT_EQ(app::first_mail_switch(GetParam().args), GetParam().mail);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Dispatch,
    ::testing::Values(
        DispatchCase{"Nothing", {"ledger-hauler"}, false, std::nullopt},
        DispatchCase{"CliAfterOtherWords", {"ledger-hauler", "x", "--cli"}, true, std::nullopt},
        DispatchCase{"CliAsProgramName", {"--cli"}, true, std::nullopt},
        DispatchCase{"CliAfterMailSwitch", {"ledger-hauler", "--mail-probe", "--cli"}, true,
                     mail::MailSwitch::Probe},
        DispatchCase{"FirstMailSwitchWins", {"ledger-hauler", "--mail-collect", "--mail-probe"}, false,
                     mail::MailSwitch::Collect},
        DispatchCase{"CollectAll", {"ledger-hauler", "y", "--mail-collect-all"}, false,
                     mail::MailSwitch::CollectAll},
        DispatchCase{"MailSwitchAsProgramNameIsNotTaken", {"--mail-probe"}, false, std::nullopt},
        DispatchCase{"MailSwitchAsProgramNameThenAnother", {"--mail-probe", "--mail-collect"}, false,
                     mail::MailSwitch::Collect},
        DispatchCase{"NearMisses", {"ledger-hauler", "--CLI", "--mail-probe=1", "-cli", "--mail"}, false,
                     std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The banner carries the version, "os=Linux" with a non-blank word after it, an arch field, and
// ends with the executable path it was given.
TEST(StartBanner, ReportsVersionSystemProcessorAndExecutable) {
  const std::string banner = app::start_banner("/opt/lh/ledger-hauler");
  EXPECT_TRUE(std::regex_match(banner, std::regex(R"(=== старт ledger-hauler 0\.1\.0 \| os=Linux \S+ arch=\S+.* \| )"
                                                  R"(exe: /opt/lh/ledger-hauler)")))
      << banner;
}

// The built program, run as a user would, in a program folder of its own.

const std::regex STAMP(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )");

// Every startup.log line must open with a "[YYYY-MM-DD hh:mm:ss] " stamp; what follows the stamp
// is kept, so tests compare messages and not times.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string& line : split_lines(log)) {
    std::smatch stamp;
    EXPECT_TRUE(std::regex_search(line, stamp, STAMP)) << line;
    out.push_back(stamp.suffix());
  }
  return out;
}

// What the error box of a window that could not open writes on standard error where no display is.
std::string no_display_box(const ProgramFolder& program) {
  // The exact text the no-display failure writes to standard error, naming startup.log under the
  // program folder; tests compare the whole stream against it.
  return "ledger-hauler — ошибка запуска\nнет дисплея: не заданы DISPLAY и WAYLAND_DISPLAY\n\nПодробности: " +
         (program.dir() / "logs" / "startup.log").string() +
         "\n\nЕсли это ошибка OpenGL — нужен драйвер видеокарты\n(на Windows 7 без драйвера доступен только OpenGL 1.1).\n";
}

// Unknown words pick no mode, so the program tries the window, fails for want of a display and
// still ends with 0.
TEST(Program, WithoutADisplayTheWindowsErrorIsLoggedAndShownAndTheProgramEndsWithZero) {
  ProgramFolder program;
  const auto run = program.run({"--unknown", "word"});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, IsEmpty());
  EXPECT_EQ(run.err, no_display_box(program));

  // Five messages: the banner, the log path, the window attempt, the display error and the closing
  // line with its duration in milliseconds.
  const std::vector<std::string> lines = messages(program.read("logs/startup.log"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[0], HasSubstr("=== старт ledger-hauler 0.1.0 | os=Linux "));
  EXPECT_TRUE(lines[0].ends_with(" | exe: " + program.exe().string())) << lines[0];
  EXPECT_EQ(lines[1], "лог-файл: " + (program.dir() / "logs" / "startup.log").string());
  EXPECT_EQ(lines[2], "GUI: создаю окно (OpenGL)…");
  EXPECT_EQ(lines[3], "GUI: нет дисплея: не заданы DISPLAY и WAYLAND_DISPLAY");
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(GUI: работа окна завершена через \d+ мс, )"
                                                    R"(главный поток окна закрыт)")))
      << lines[4];
  // The window path never creates cli.log; only the download mode writes there.
  EXPECT_FALSE(fs::exists(program.dir() / "logs" / "cli.log"));
}

// Each start without switches logs five messages, so two starts leave ten, which shows the log is
// appended to and not replaced.
TEST(Program, AppendsToTheStartupLogOnEveryStart) {
  ProgramFolder program;
  program.run({});
  program.run({});
  EXPECT_EQ(messages(program.read("logs/startup.log")).size(), 10u);
}

// The working folder holds both files, but the program folder already has mail_config.json, so
// only sber_tokens.json is copied. Its notice on standard error comes before the error box, and
// the source file stays in the working folder.
TEST(Program, CopiesMissingDataFilesFromTheWorkingFolderOnly) {
  ProgramFolder program;
  test_support::TempDir work;
  for (const char* name : {"sber_tokens.json", "mail_config.json"}) {
    std::ofstream(work.path() / name) << "from the working folder";
  }
  program.write("mail_config.json", "already here");

  test_support::RunOptions options;
  options.cwd = work.path();
  const auto run = program.run({}, options);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "перенесён sber_tokens.json: " + (work.path() / "sber_tokens.json").string() + " -> " +
                         (program.dir() / "sber_tokens.json").string() + "\n" + no_display_box(program));
  EXPECT_EQ(program.read("sber_tokens.json"), "from the working folder");
  EXPECT_EQ(program.read("mail_config.json"), "already here");
  EXPECT_TRUE(fs::exists(work.path() / "sber_tokens.json"));
}

// Help is asked for with -h or --help, and --cli may stand anywhere, even as the program name.
// Only the usage is printed, no cli.log is made, and startup.log gets just the banner and log
// path.
TEST(Program, CliHelpPrintsOnlyTheUsageWhereverCliStands) {
  struct Case {
    std::optional<std::string> argv0;
    std::vector<std::string> args;
  };
  for (const Case& c : {Case{std::nullopt, {"--cli", "-h"}}, Case{std::nullopt, {"--help", "--date", "x", "--cli"}},
                        Case{std::nullopt, {"--mail-probe", "--cli", "--help"}}, Case{"--cli", {"-h"}}}) {
    ProgramFolder program;
    test_support::RunOptions options;
    options.argv0 = c.argv0;
    const auto run = program.run(c.args, options);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, std::string(app::cli_usage()));
    EXPECT_FALSE(fs::exists(program.dir() / "logs" / "cli.log"));
    EXPECT_EQ(messages(program.read("logs/startup.log")).size(), 2u);
  }
}

// A loopback port that nothing listens on: a mail switch against it fails at once with a connection error.
int closed_port() {
  // Binding to port 0 lets the kernel pick a free loopback port; getsockname reads it back and
  // close frees it, so nothing listens there afterwards.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // sin_port is in network byte order; ntohs turns it into the number written into
  // mail_config.json.
  return ntohs(address.sin_port);
}

TEST(Program, TheFirstMailSwitchAfterTheProgramNameRunsAndItsErrorEndsWithOne) {
  struct Case {
    std::optional<std::string> argv0;
    std::vector<std::string> args;
    std::optional<std::string> runs;  // the switch that ran, or nothing for the no-switch path
  };
  // One port serves all cases; each case gets a fresh program folder whose mail_config.json points
  // at it.
  const int port = closed_port();
  for (const Case& c : {Case{std::nullopt, {"--mail-collect", "--mail-probe"}, "--mail-collect"},
                        Case{std::nullopt, {"other", "--mail-probe", "--mail-collect"}, "--mail-probe"},
                        Case{"--mail-collect", {}, std::nullopt}}) {
    ProgramFolder program;
    program.write("mail_config.json", R"({"host": "127.0.0.1", "port": )" + std::to_string(port) +
                                          R"(, "user": "u", "password": "p"})");
    test_support::RunOptions options;
    options.argv0 = c.argv0;
    const auto run = program.run(c.args, options);
    ASSERT_FALSE(run.timed_out);
    const std::vector<std::string> lines = messages(program.read("logs/startup.log"));
    // Here the switch is only the program name, so none is taken and the run takes the window path
    // with its five messages.
    if (!c.runs) {
      // A switch as the program name is not taken: the program goes the way it goes without switches.
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_EQ(run.err, no_display_box(program));
      EXPECT_EQ(lines.size(), 5u);
      continue;
    }
    // A failed connection ends a mail switch with 1 and a single "ошибка: " line on standard error
    // that names host and port.
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.err.starts_with("ошибка: ")) << run.err;
    EXPECT_THAT(run.err, HasSubstr("127.0.0.1:" + std::to_string(port)));
    EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // Only a collection names its folder before it connects.
    EXPECT_EQ(run.out.starts_with("Папка выписок: "), *c.runs == "--mail-collect") << run.out;
    // A mail switch stops before the window, so startup.log holds only the banner and the log
    // path.
    EXPECT_EQ(lines.size(), 2u) << "banner and log path only";
  }
}

TEST(Program, StartsAndRunsWhenItsLogsCannotBeWritten) {
  ProgramFolder program;
  // A plain file named logs blocks the log folder. Help still prints, the file keeps its bytes,
  // and a run with no switches still ends with 0.
  program.write("logs", "not a folder");
  const auto run = program.run({"--cli", "-h"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.out, HasSubstr("ledger-hauler --cli [опции]"));
  EXPECT_EQ(program.read("logs"), "not a folder");
  EXPECT_EQ(program.run({}).exit_code, 0);
}

}  // namespace
