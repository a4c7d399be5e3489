// A collection run of the built program (`ledger-hauler --mail-collect-all`, a process of its own) next to mbsync
// pulling the same mailbox into a fresh Maildir (its default settings, fsync included), in the same run against the
// same local Dovecot over implicit TLS. Each side runs in turns, several rounds; the table shows the medians of wall
// time, CPU time (user + system of the process, from wait4) and peak resident memory (ru_maxrss), and our figure
// divided by mbsync's. Three mailboxes:
//
//   200 messages  about 100 KB each, a text and an HTML body; half with a windows-1251 1C statement in Base64,
//                 half with a 70 KB binary
//   empty         no message: start-up, TLS, login, select, search and logout
//   20 MB         one message with a statement and a 15 MB binary
//
// Usage: collect_vs_mbsync_bench [--rounds=N] [--only=200|empty|20mb] [--program=PATH] (default: 7 rounds of all
// three with the ledger-hauler of this build; --only for profiling one of them, --program to measure another build
// of the program, an older one for instance). Other arguments (those of Google Benchmark that
// scripts/dev.sh bench passes on) are ignored.
//
// Peak memory needs a launcher: a process started with posix_spawn (vfork) inherits the high-water mark of the
// spawning process's memory, and one made by fork() from the benchmark that of the benchmark's pages. So each run
// goes through this program started again as "--launch <figures file> <program> <args...>", which is small when it
// forks and execs the program, waits for it with wait4 and writes its wall time, CPU time and ru_maxrss.

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/bank_mail.h"
#include "support/dovecot.h"
#include "support/program_run.h"
#include "support/statements.h"
#include "support/trusted_ca.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The launcher side: runs the program, writes "wall cpu peak_kb" to the figures file, exits as the program did.
int launch(char** argv) {
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(argv[1], argv + 1, environ);
    std::_Exit(127);
  }
  if (pid < 0) return 126;
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  std::ofstream(argv[0]) << fmt::format("{} {} {}\n", wall, seconds(usage.ru_utime) + seconds(usage.ru_stime),
                                        usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}

fs::path self_path() { return fs::read_symlink("/proc/self/exe"); }

constexpr int MESSAGES = 200;
constexpr size_t MESSAGE_BYTES = 100 * 1024;

test_support::Attachment statement_attachment(int n) {
  test_support::SampleStatement statement{.account = fmt::format("4070281093800000{:04}", n), .documents = 20};
  return {"выписка.txt", "text/plain", "windows-1251", test_support::Transfer::Base64,
          test_support::to_windows1251(test_support::sample_statement(statement))};
}

std::string bank_mail(int n, std::vector<test_support::Attachment> attachments, size_t pad_to) {
  return test_support::build_message(test_support::Mail{
      .subject = fmt::format("Выписка {}", n),
      .text = "Добрый день! Во вложении выписка по счёту.",
      .html = "<html><body><p>Добрый день!</p><p>Во вложении выписка по счёту.</p></body></html>",
      .attachments = std::move(attachments),
      .pad_to = pad_to});
}

struct Sample {
  double wall = 0;
  double cpu = 0;
  double peak_mb = 0;
};

struct Figures {
  std::vector<Sample> samples;

  double median(double Sample::*field) const {
    std::vector<double> values;
    for (const Sample& s : samples) values.push_back(s.*field);
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
  }
};

// Runs `exe` through the launcher; its figures, or an exception when it failed.
Sample measured_run(const fs::path& exe, const std::vector<std::string>& args, const test_support::RunOptions& options,
                    test_support::ProcessResult& result) {
  test_support::TempDir scratch;
  const fs::path figures = scratch.path() / "figures";
  std::vector<std::string> launcher_args{"--launch", figures.string(), exe.string()};
  launcher_args.insert(launcher_args.end(), args.begin(), args.end());
  result = test_support::run_process(self_path(), launcher_args, options);
  if (result.exit_code != 0 || result.timed_out) {
    throw std::runtime_error(fmt::format("{} failed (exit {}, signal {}):\n{}\n{}", exe.filename().string(),
                                         result.exit_code, result.signal, result.out, result.err));
  }
  Sample sample;
  long peak_kb = 0;
  std::ifstream(figures) >> sample.wall >> sample.cpu >> peak_kb;
  sample.peak_mb = static_cast<double>(peak_kb) / 1024.0;
  return sample;
}

std::vector<std::pair<std::string, std::optional<std::string>>> tls_env() {
  const fs::path ca = test_support::trusted_test_ca_file();
  return {{"SSL_CERT_FILE", ca.string()}, {"SSL_CERT_DIR", ca.parent_path().string()}};
}

// What a comparison runs: the ledger-hauler executable and the number of rounds.
struct Setup {
  fs::path program = LEDGER_EXECUTABLE;
  int rounds = 7;
};

// One run of ledger-hauler in a fresh program folder (no checkpoint, empty output folder).
Sample run_ledger(const fs::path& exe, const test_support::Dovecot& dovecot, size_t expected_files) {
  test_support::ProgramFolder program(exe);
  program.write("mail_config.json",
                fmt::format(R"({{"host": "localhost", "port": {}, "user": "{}", "password": "{}", "limit": {},
                               "output_dir": "out"}})",
                            dovecot.port(), dovecot.user(), dovecot.password(), MESSAGES));
  test_support::RunOptions options;
  options.cwd = program.dir();
  options.env = tls_env();
  options.env.emplace_back("LEDGER_HAULER_NO_DIALOG", "1");
  options.env.emplace_back("XDG_DATA_HOME", (program.dir() / "xdg-data").string());
  test_support::ProcessResult result;
  const Sample sample = measured_run(program.exe(), {"--mail-collect-all"}, options, result);
  const std::string done = fmt::format("Готово, файлов: {}\n", expected_files);
  if (result.out.find(done) == std::string::npos) {
    throw std::runtime_error("ledger-hauler saved an unexpected number of files:\n" + result.out);
  }
  return sample;
}

// One run of mbsync into a fresh Maildir with fresh sync state.
Sample run_mbsync(const test_support::Dovecot& dovecot, size_t expected_messages) {
  test_support::TempDir home;
  const fs::path maildir = home.path() / "mail";
  const fs::path config = home.path() / "mbsyncrc";
  fs::create_directories(maildir);
  std::ofstream(config) << fmt::format(
      "IMAPAccount bench\nHost localhost\nPort {}\nUser {}\nPass {}\nSSLType IMAPS\nCertificateFile {}\n\n"
      "IMAPStore far\nAccount bench\n\n"
      "MaildirStore near\nPath {}/\nInbox {}/INBOX\n\n"
      "Channel bench\nFar :far:\nNear :near:\nSync Pull\nCreate Near\nSyncState *\n",
      dovecot.port(), dovecot.user(), dovecot.password(), test_support::trusted_test_ca_file().string(),
      maildir.string(), maildir.string());
  test_support::RunOptions options;
  options.cwd = home.path();
  options.env = tls_env();
  options.env.emplace_back("HOME", home.path().string());
  test_support::ProcessResult result;
  const Sample sample = measured_run("/usr/bin/mbsync", {"-q", "-c", config.string(), "bench"}, options, result);
  size_t pulled = 0;
  for (const char* sub : {"new", "cur"}) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(maildir / "INBOX" / sub, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      ++pulled;
    }
  }
  if (pulled != expected_messages) {
    throw std::runtime_error(fmt::format("mbsync pulled {} messages, not {}:\n{}", pulled, expected_messages,
                                         result.err));
  }
  return sample;
}

void report(std::string_view name, const Figures& ours, const Figures& theirs) {
  const auto row = [&](std::string_view what, double Sample::*field, std::string_view unit) {
    const double a = ours.median(field);
    const double b = theirs.median(field);
    fmt::print("  {:<12} ledger-hauler {:>8.3f} {:<2}  mbsync {:>8.3f} {:<2}  ratio {:.2f}x\n", what, a, unit, b,
               unit, b > 0 ? a / b : 0);
  };
  fmt::print("{} (median of {} rounds)\n", name, ours.samples.size());
  row("wall", &Sample::wall, "s");
  row("CPU", &Sample::cpu, "s");
  row("peak memory", &Sample::peak_mb, "MB");
  std::fflush(stdout);
}

void compare(std::string_view name, const Setup& setup, const test_support::Dovecot& dovecot, size_t messages,
             size_t statements) {
  Figures ours;
  Figures theirs;
  // One warm-up of each, so that both find the server's index and the page cache in the same state.
  run_ledger(setup.program, dovecot, statements);
  run_mbsync(dovecot, messages);
  for (int i = 0; i < setup.rounds; ++i) {
    ours.samples.push_back(run_ledger(setup.program, dovecot, statements));
    theirs.samples.push_back(run_mbsync(dovecot, messages));
  }
  report(name, ours, theirs);
}

void two_hundred_messages(const Setup& setup) {
  test_support::Dovecot dovecot;
  size_t bytes = 0;
  for (int i = 1; i <= MESSAGES; ++i) {
    std::vector<test_support::Attachment> attachments;
    if (i % 2 == 0) {
      attachments.push_back(statement_attachment(i));
    } else {
      attachments.push_back({"scan.pdf", "application/pdf", "", test_support::Transfer::Base64,
                             test_support::noise(70 * 1024, static_cast<uint32_t>(i))});
    }
    const std::string raw = bank_mail(i, std::move(attachments), MESSAGE_BYTES);
    bytes += raw.size();
    dovecot.add_message(raw);
  }
  fmt::print("200 messages: {:.1f} MB in all\n", static_cast<double>(bytes) / (1024 * 1024));
  compare("200 messages", setup, dovecot, MESSAGES, MESSAGES / 2);
}

void empty_mailbox(const Setup& setup) {
  test_support::Dovecot dovecot;
  compare("empty mailbox", setup, dovecot, 0, 0);
}

void one_large_message(const Setup& setup) {
  test_support::Dovecot dovecot;
  {
    const std::string raw = bank_mail(1,
                                      {statement_attachment(1),
                                       {"archive.bin", "application/octet-stream", "", test_support::Transfer::Base64,
                                        test_support::noise(15 * 1024 * 1024, 7)}},
                                      0);
    dovecot.add_message(raw);
    fmt::print("20 MB message: {:.1f} MB\n", static_cast<double>(raw.size()) / (1024 * 1024));
  }
  compare("20 MB message", setup, dovecot, 1, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string_view(argv[1]) == "--launch") return launch(argv + 2);
  Setup setup;
  std::string_view only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--rounds=")) setup.rounds = std::max(1, std::atoi(argv[i] + 9));
    if (arg.starts_with("--only=")) only = arg.substr(7);
    if (arg.starts_with("--program=")) setup.program = fs::absolute(arg.substr(10));
  }
  if (!fs::exists("/usr/bin/mbsync")) {
    fmt::print(stderr, "mbsync is missing (Debian package isync, installed by scripts/deps.sh)\n");
    return 1;
  }
  try {
    test_support::trusted_test_ca();
    if (only.empty() || only == "200") two_hundred_messages(setup);
    if (only.empty() || only == "empty") empty_mailbox(setup);
    if (only.empty() || only == "20mb") one_large_message(setup);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
  return 0;
}
