// A collection run of 200 new messages of about 100 KB (half of them with a statement attachment) from a local
// Dovecot over implicit TLS: messages per second, our own CPU time per message (the server runs in processes of
// its own) and the peak memory of the run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "mail/collect.h"
#include "support/bank_mail.h"
#include "support/dovecot.h"
#include "support/statements.h"
#include "support/temp_dir.h"
#include "support/trusted_ca.h"

namespace {

constexpr int MESSAGES = 200;
constexpr size_t MESSAGE_BYTES = 100 * 1024;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The kernel's high-water mark of resident memory can be reset, so that a run's peak is measured on its own.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peak_memory_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_CollectNewMessages(benchmark::State& state) {
  test_support::trusted_test_ca();
  test_support::Dovecot dovecot;
  size_t largest = 0;
  for (int i = 1; i <= MESSAGES; ++i) {
    test_support::Mail mail{.subject = fmt::format("Выписка {}", i),
                            .text = "Добрый день! Во вложении выписка по счёту.",
                            .pad_to = MESSAGE_BYTES};
    if (i % 2 == 0) {
      test_support::SampleStatement statement{.account = fmt::format("4070281093800000{:04}", i), .documents = 20};
      mail.attachments.push_back({"выписка.txt", "text/plain", "windows-1251", test_support::Transfer::Base64,
                                  test_support::to_windows1251(test_support::sample_statement(statement))});
    }
    const std::string raw = test_support::build_message(mail);
    largest = std::max(largest, raw.size());
    dovecot.add_message(raw);
  }

  mail::Settings settings;
  settings.host = dovecot.host();
  settings.port = dovecot.port();
  settings.user = dovecot.user();
  settings.password = dovecot.password();
  settings.limit = MESSAGES;
  test_support::TempDir program;

  double cpu = 0;
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    test_support::TempDir out;
    reset_peak_memory();
    state.ResumeTiming();
    const double before = cpu_seconds();
    // Re-read all with the limit at 200: every iteration fetches the same 200 messages as new mail.
    auto paths = mail::collect(settings, out.path(), true, [](std::string) {}, program.path());
    cpu += cpu_seconds() - before;
    peak = std::max(peak, peak_memory_mb());
    if (!paths || paths->size() != MESSAGES / 2) {
      state.SkipWithError(paths ? "unexpected number of statements" : paths.error().c_str());
      break;
    }
  }
  const double messages = static_cast<double>(state.iterations()) * MESSAGES;
  state.counters["msg/s"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
  state.counters["cpu_ms/msg"] = cpu * 1000 / messages;
  state.counters["peak_MB"] = peak;
  state.counters["largest_KB"] = static_cast<double>(largest) / 1024;
}

BENCHMARK(BM_CollectNewMessages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
