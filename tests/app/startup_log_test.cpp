/*
 * Checks the startup log. Time stamps are formatted in UTC, whole seconds only, and clamped at the
 * epoch, and the panic line has a fixed form. Behaviour that touches the whole process is watched
 * by running the panic probe program in a fresh program folder of its own per test. Each such test
 * passes the probe one mode word, then reads logs/startup.log and the run's standard error, exit
 * code or signal. The box, the default handler and a log folder that cannot be used are each
 * checked this way.
 */
#include "app/startup_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "support/program_run.h"

namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::ProgramFolder;
using test_support::split_lines;

// The name becomes the suffix of the test's name; stamp is the exact text expected for the instant
// when.
struct StampCase {
  const char* name;
  sys_seconds when;
  const char* stamp;
};

// Test names carry the case; gtest need not print the bytes of the case.
void PrintTo(const StampCase& c, std::ostream* os) { *os << c.name; }

class LogTimeStamp : public ::testing::TestWithParam<StampCase> {};

// The three epoch cases show that any instant before 1970 yields the epoch's stamp instead of a
// negative date.
TEST_P(LogTimeStamp, IsUtcZeroPaddedAndNeverBefore1970) {
  EXPECT_EQ(app::log_time_stamp(system_clock::time_point(GetParam().when)), GetParam().stamp);
}

// The last argument names each instance after its case, so a failure reads as, for example,
// LogTimeStamp/LeapDay.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogTimeStamp,
    ::testing::Values(
        StampCase{"Epoch", sys_days{1970y / 1 / 1}, "1970-01-01 00:00:00"},
        StampCase{"BeforeEpoch", sys_days{1969y / 12 / 31} + 23h, "1970-01-01 00:00:00"},
        StampCase{"FarBeforeEpoch", sys_days{1900y / 3 / 1}, "1970-01-01 00:00:00"},
        StampCase{"MorningPadded", sys_days{2025y / 3 / 1} + 9h + 5min + 7s, "2025-03-01 09:05:07"},
        StampCase{"LastSecondOfDay", sys_days{2024y / 12 / 31} + 23h + 59min + 59s, "2024-12-31 23:59:59"},
        StampCase{"LeapDay", sys_days{2024y / 2 / 29} + 12h, "2024-02-29 12:00:00"},
        StampCase{"CenturyNotLeap", sys_days{2100y / 3 / 1}, "2100-03-01 00:00:00"},
        // 01:30 at UTC+3 is 22:30 of the day before in UTC; the stamp never looks at the local zone.
        StampCase{"UtcNotLocal", sys_days{2025y / 6 / 10} + 1h + 30min - 3h, "2025-06-09 22:30:00"}),
    [](const auto& info) { return info.param.name; });

TEST(LogTimeStamp, DropsTheFractionOfASecond) {
  // 3.999 seconds gives :03, so the fraction is dropped, not rounded.
  const auto when = system_clock::time_point(sys_days{2025y / 1 / 2} + 3s) + milliseconds(999);
  EXPECT_EQ(app::log_time_stamp(when), "2025-01-02 00:00:03");
}

TEST(PanicText, NamesThePlaceAndTheMessage) {
  EXPECT_EQ(app::panic_text({"src/bank/download.cpp:12:5 (рабочий поток)", "нет ответа"}),
            "ПАНИКА: src/bank/download.cpp:12:5 (рабочий поток): нет ответа");
}

// The panic hook is process-wide, so it is watched in a probe process with a program folder of its own.
const std::regex STAMPED_LINE(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] .*)");

TEST(PanicHook, WorkerPanicIsLoggedWithItsPlaceAndTheProcessGoesOn) {
  // LEDGER_PANIC_PROBE is the probe program, which this test runs with the mode word "worker".
  ProgramFolder probe(LEDGER_PANIC_PROBE);
  const auto run = probe.run({"worker"});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.err;

  const std::vector<std::string> lines = split_lines(probe.read("logs/startup.log"));
  // There are exactly three lines: two worker panics and one from the main thread showing that it
  // kept running after them.
  ASSERT_EQ(lines.size(), 3u) << probe.read("logs/startup.log");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, STAMPED_LINE)) << line;
  // Two panics on two threads give two lines, in whichever order the threads got there.
  const std::regex panic_line(
      R"(^\[[^\]]+\] ПАНИКА: tests/app/panic_probe\.cpp:\d+:\d+ \(рабочий поток\): сбой в рабочем потоке [12]$)");
  EXPECT_TRUE(std::regex_match(lines[0], panic_line)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], panic_line)) << lines[1];
  // The last character of each panic line is the thread's digit. Differing digits prove that both
  // threads were logged, rather than one thread twice.
  EXPECT_NE(lines[0].substr(lines[0].size() - 1), lines[1].substr(lines[1].size() - 1));
  EXPECT_THAT(lines[2], HasSubstr("] главный поток работает дальше"));

  // Handed on to the default handler, which reports on standard error; no box was asked for.
  EXPECT_THAT(run.err, HasSubstr("сбой в рабочем потоке 1"));
  EXPECT_THAT(run.err, HasSubstr("сбой в рабочем потоке 2"));
  // In this run, standard error holds the panic messages but not the box caption.
  EXPECT_THAT(run.err, Not(HasSubstr("ledger-hauler — паника")));
}

TEST(PanicHook, UncaughtExceptionIsLoggedThenHandedToTheDefaultTerminate) {
  ProgramFolder probe(LEDGER_PANIC_PROBE);
  const auto run = probe.run({"terminate"});
  ASSERT_FALSE(run.timed_out);
  // The process ends by SIGABRT, as the default terminate handler ends it, after exactly one log
  // line tagged "(std::terminate)".
  EXPECT_EQ(run.signal, SIGABRT) << run.err;

  const std::vector<std::string> lines = split_lines(probe.read("logs/startup.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(^\[[^\]]+\] ПАНИКА: tests/app/panic_probe\.cpp:\d+:\d+ \(std::terminate\): )"
                           R"(сбой в главном потоке$)")))
      << lines[0];
  EXPECT_THAT(run.err, HasSubstr("terminate called after throwing an instance of 'std::runtime_error'"));
}

TEST(PanicHook, ShowsTheBoxUnlessSuppressedAndFallsBackToStandardErrorWithoutDisplay) {
  struct Case {
    std::optional<std::string> no_dialog;
    bool box;
  };
  // The variable is unset and then set to "" and to "0". Any of the values tried here, including
  // an empty one, suppresses the box.
  for (const Case& c : {Case{std::nullopt, true}, Case{"", false}, Case{"0", false}}) {
    ProgramFolder probe(LEDGER_PANIC_PROBE);
    test_support::RunOptions options;
    // DISPLAY and WAYLAND_DISPLAY are removed, so a box has nowhere to show and its text falls
    // back to standard error.
    options.env = {{"LEDGER_HAULER_NO_DIALOG", c.no_dialog}, {"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt}};
    const auto run = probe.run({"worker"}, options);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    const std::string body_end = "Подробности: " + (probe.dir() / "logs" / "startup.log").string();
    if (c.box) {
      // One box per panic: the caption, the panic text, an empty line and where the log is.
      const std::regex box(
          "ledger-hauler — паника\nПАНИКА: [^\n]+: сбой в рабочем потоке [12]\n\n" + body_end + "\n");
      // Counts the non-overlapping matches of the whole box text; two worker panics should give
      // exactly two.
      const auto boxes = std::distance(std::sregex_iterator(run.err.begin(), run.err.end(), box),
                                       std::sregex_iterator());
      EXPECT_EQ(boxes, 2) << run.err;
    } else {
      // Only the suppressed cases reach this branch, and each of them sets a value, so it can be
      // printed.
      EXPECT_THAT(run.err, Not(HasSubstr("ledger-hauler — паника"))) << *c.no_dialog;
    }
  }
}

TEST(PanicHook, LostLogLinesDoNotStopThePanicOrTheProgram) {
  ProgramFolder probe(LEDGER_PANIC_PROBE);
  // A regular file named "logs" stands where the log folder would go, so no log line can be
  // written.
  probe.write("logs", "a file where the log folder should be");
  const auto run = probe.run({"worker"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.err, HasSubstr("сбой в рабочем потоке 1"));
  // The blocking file is left unchanged and is neither replaced nor appended to.
  EXPECT_EQ(probe.read("logs"), "a file where the log folder should be");
}

TEST(FirstFrame, IsLoggedOncePerProcess) {
  ProgramFolder probe(LEDGER_PANIC_PROBE);
  const auto run = probe.run({"first-frame"});
  EXPECT_EQ(run.exit_code, 0);
  const std::vector<std::string> lines = split_lines(probe.read("logs/startup.log"));
  // The probe's "first-frame" mode should leave exactly one stamped line in the log.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("] GUI: окно создано, первый кадр отрисован"));
  EXPECT_TRUE(std::regex_match(lines[0], STAMPED_LINE));
}

}  // namespace
