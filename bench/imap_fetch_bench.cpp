// Fetching whole messages from a local Dovecot over implicit TLS: the IMAP client (mail::ImapConn::command with
// "UID FETCH n BODY.PEEK[]") next to curl's own IMAP client fetching the same messages in the same run.
//
//   ImapConn/200x100KB, Curl/200x100KB  one connection and login, then 200 messages of about 100 KB
//   ImapConn/20MB, Curl/20MB            one connection and login, then one message of about 20 MB
//
// bytes_per_second is message bytes over wall time, connection and login included on both sides. The 20 MB fetch
// of the client also reports peak memory: a fresh process (this program started again with --peak-of-fetch)
// connects, fetches the message once and reports its resident memory before the connection (start_rss_MB) and at
// its peak (peak_rss_MB), so that nothing the benchmark itself holds is counted.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mail/imap.h"
#include "support/dovecot.h"
#include "support/mail_builder.h"
#include "support/statements.h"
#include "support/trusted_ca.h"

extern char** environ;

namespace {

constexpr int kSmallMessages = 200;

struct Mailbox {
  test_support::Dovecot dovecot;
  std::vector<uint32_t> small_uids;
  size_t small_bytes = 0;
  uint32_t large_uid = 0;
  size_t large_bytes = 0;

  Mailbox() {
    // About 100 KB: a short text and a statement attachment in Base64, as a bank sends it.
    const std::string statement = test_support::to_windows1251(test_support::sample_statement({.min_size = 72'000}));
    for (int i = 0; i < kSmallMessages; ++i) {
      const std::string raw = test_support::mime_message(
          "bank@sberbank.ru", "Statement " + std::to_string(i),
          {test_support::text_body_part("Выписка во вложении"),
           test_support::attachment_part("text/plain; charset=windows-1251; name=\"kl_to_1c.txt\"",
                                            "attachment; filename=\"kl_to_1c.txt\"", statement)});
      dovecot.add_message(raw);
      small_bytes += raw.size();
      small_uids.push_back(static_cast<uint32_t>(i + 1));
    }
    // About 20 MB: one archive-like binary attachment.
    std::string blob(15 * 1024 * 1024, '\0');
    uint32_t x = 2463534242u;
    for (char& c : blob) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    const std::string large = test_support::mime_message(
        "bank@sberbank.ru", "Large",
        {test_support::text_body_part("archive"),
         test_support::attachment_part("application/zip; name=\"year.zip\"", "attachment; filename=\"year.zip\"",
                                          blob)});
    dovecot.add_message(large);
    large_bytes = large.size();
    large_uid = kSmallMessages + 1;
    // One pass through everything so that both clients meet a warm server.
    fetch_with_client(small_uids);
    fetch_with_client({large_uid});
  }

  // Connects, logs in, selects and fetches the messages; gives the literal bytes received.
  size_t fetch_with_client(const std::vector<uint32_t>& uids) const {
    auto conn = mail::ImapConn::connect(dovecot.host(), dovecot.port());
    if (!conn) throw std::runtime_error(conn.error());
    if (auto r = conn->login(dovecot.user(), dovecot.password()); !r) throw std::runtime_error(r.error());
    if (auto r = conn->select("INBOX"); !r) throw std::runtime_error(r.error());
    size_t bytes = 0;
    for (uint32_t uid : uids) {
      auto r = conn->command("UID FETCH " + std::to_string(uid) + " BODY.PEEK[]");
      if (!r || r->literals.empty()) throw std::runtime_error(r ? "no literal" : r.error());
      bytes += r->literals[0].size();
    }
    conn->logout();
    return bytes;
  }

  // One curl process fetching every UID over one connection; its output goes to /dev/null.
  void fetch_with_curl(const std::vector<uint32_t>& uids) const {
    std::vector<std::string> args = {"curl",   "--silent", "--show-error", "--fail",
                                     "--cacert", test_support::trusted_test_ca_file().string(),
                                     "--user", dovecot.user() + ":" + dovecot.password()};
    for (uint32_t uid : uids) {
      args.push_back("imaps://localhost:" + std::to_string(dovecot.port()) + "/INBOX;UID=" + std::to_string(uid));
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start curl");
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
  }
};

Mailbox& mailbox() {
  static Mailbox instance;
  return instance;
}

// A field of /proc/self/status in kB.
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The child's side of the peak measurement: one connection, one fetch, then "<start kB> <peak kB>" on stdout.
int peak_of_fetch(const char* port, const char* user, const char* password, const char* uid) {
  const long start = status_kb("VmRSS");
  auto conn = mail::ImapConn::connect("localhost", static_cast<uint16_t>(std::stoi(port)));
  if (!conn || !conn->login(user, password) || !conn->select("INBOX")) return 1;
  auto r = conn->command(std::string("UID FETCH ") + uid + " BODY.PEEK[]");
  if (!r || r->literals.empty()) return 1;
  conn->logout();
  std::printf("%ld %ld\n", start, status_kb("VmHWM"));
  return 0;
}

// Runs peak_of_fetch in a new process of this program; gives its start and peak resident memory in kB.
std::pair<long, long> measure_peak(const Mailbox& box) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> args = {"/proc/self/exe", "--peak-of-fetch", std::to_string(box.dovecot.port()),
                                   box.dovecot.user(), box.dovecot.password(), std::to_string(box.large_uid)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  long start = -1, peak = -1;
  if (rc != 0 || std::sscanf(text.c_str(), "%ld %ld", &start, &peak) != 2) {
    throw std::runtime_error("peak measurement failed");
  }
  return {start, peak};
}

void BM_ImapConn_200x100KB(benchmark::State& state) {
  const Mailbox& box = mailbox();
  for (auto _ : state) benchmark::DoNotOptimize(box.fetch_with_client(box.small_uids));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * box.small_bytes));
}

void BM_Curl_200x100KB(benchmark::State& state) {
  const Mailbox& box = mailbox();
  for (auto _ : state) box.fetch_with_curl(box.small_uids);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * box.small_bytes));
}

void BM_ImapConn_20MB(benchmark::State& state) {
  const Mailbox& box = mailbox();
  for (auto _ : state) benchmark::DoNotOptimize(box.fetch_with_client({box.large_uid}));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * box.large_bytes));
  const auto [start_kb, peak_kb] = measure_peak(box);
  state.counters["message_MB"] = static_cast<double>(box.large_bytes) / 1e6;
  state.counters["start_rss_MB"] = static_cast<double>(start_kb) / 1024.0;
  state.counters["peak_rss_MB"] = static_cast<double>(peak_kb) / 1024.0;
}

void BM_Curl_20MB(benchmark::State& state) {
  const Mailbox& box = mailbox();
  for (auto _ : state) box.fetch_with_curl({box.large_uid});
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * box.large_bytes));
}

BENCHMARK(BM_ImapConn_200x100KB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Curl_200x100KB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ImapConn_20MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Curl_20MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--peak-of-fetch") == 0) {
    // SSL_CERT_FILE, inherited from the parent, names the CA that issued the server's certificate.
    return peak_of_fetch(argv[2], argv[3], argv[4], argv[5]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
