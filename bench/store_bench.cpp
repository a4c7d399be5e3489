// The statement store: parsing one large statement, storing it through the intake against writing the same bytes
// to a file, storing a ZIP of many statements, and the worst case of one forged entry with a huge field.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "store/intake.h"
#include "store/statement.h"
#include "platform/files.h"
#include "support/deflate64_writer.h"
#include "support/statements.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;

// A windows-1251 statement of at least 1 MB, as a bank writes one for a busy month.
const std::string& large_statement() {
  static const std::string data = [] {
    std::string text;
    for (size_t utf8_size = 1 << 20; text.size() < (1 << 20); utf8_size += 1 << 17)
      text = test_support::to_windows1251(test_support::sample_statement({.min_size = utf8_size}));
    return text;
  }();
  return data;
}

// A folder of this run under the temporary folder, removed at the end.
class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (fs::temp_directory_path() / "ledger-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void BM_ParseStatement(benchmark::State& state) {
  const std::string& data = large_statement();
  for (auto _ : state) {
    auto info = mail::parse_statement(data, "sber_statement.txt");
    benchmark::DoNotOptimize(info);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ParseStatement)->Unit(benchmark::kMillisecond);

// The intake parses, names and writes the file; the target is removed between rounds so that every round writes.
void BM_IntakeStatement(benchmark::State& state) {
  const std::string& data = large_statement();
  BenchDir dir;
  const LineSink drop = [](std::string) {};
  for (auto _ : state) {
    auto saved = mail::intake_statements(data, "sber_statement.txt", dir.path(), std::nullopt, drop);
    if (!saved || saved->size() != 1) {
      state.SkipWithError("the intake stored nothing");
      break;
    }
    state.PauseTiming();
    fs::remove(saved->front());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_IntakeStatement)->Unit(benchmark::kMillisecond);

// The same bytes written the way the intake writes them: a temporary file, flushed to disk, renamed.
void BM_WriteFileAtomic(benchmark::State& state) {
  const std::string& data = large_statement();
  BenchDir dir;
  const fs::path target = dir.path() / "statement.txt";
  for (auto _ : state) {
    if (!platform::write_file_atomic(target, data)) {
      state.SkipWithError("write failed");
      break;
    }
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_WriteFileAtomic)->Unit(benchmark::kMillisecond);

// The same bytes written plainly, without the flush to disk.
void BM_WriteFilePlain(benchmark::State& state) {
  const std::string& data = large_statement();
  BenchDir dir;
  const fs::path target = dir.path() / "statement.txt";
  for (auto _ : state) {
    std::ofstream(target, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_WriteFilePlain)->Unit(benchmark::kMillisecond);

// A Deflate ZIP of 200 statements of different accounts; every round stores all of them afresh.
void BM_IntakeZipOf200(benchmark::State& state) {
  test_support::ZipWriter writer;
  for (int i = 0; i < 200; ++i) {
    const std::string account = "407028100000000" + std::to_string(10000 + i);
    writer.deflated("выписка_" + std::to_string(i) + ".txt",
                    test_support::to_windows1251(test_support::sample_statement({.account = account, .documents = 20})));
  }
  const std::string zip = writer.bytes();
  BenchDir dir;
  const LineSink drop = [](std::string) {};
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = dir.path() / "out";
    fs::remove_all(out);
    state.ResumeTiming();
    auto saved = mail::intake_statements(zip, "statements.zip", out, std::nullopt, drop);
    if (!saved || saved->size() != 200) {
      state.SkipWithError("the intake did not store 200 statements");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 200));
  state.counters["zip_bytes"] = static_cast<double>(zip.size());
}
BENCHMARK(BM_IntakeZipOf200)->Unit(benchmark::kMillisecond);

// A value of /proc/self/status in KiB ("VmRSS", "VmHWM"), or 0.
double status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1));
  }
  return 0;
}

// Starts the peak resident size (VmHWM) afresh from the present one.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The worst case a stranger can mail: a ZIP of a few kilobytes whose one Deflate64 entry of range(0) MiB (the entry
// bound is 256 MiB) is a windows-1251 statement with a field of that many "№" bytes: the account (0), the payer's
// name (1), or the purpose of payment (2), which is not read, so that entry is stored; with (3) it is stored once
// before the measured round, which then finds the identical file. One intake per round; the counters give the
// entry's size and the peak resident memory of the round above what the process held before it.
void BM_IntakeHugeFieldDeflate64(benchmark::State& state) {
  const size_t entry_mib = static_cast<size_t>(state.range(0));
  const int64_t kind = state.range(1);
  std::string text;
  if (kind == 0) text = test_support::sample_statement({.account = "@"});
  else if (kind == 1) text = test_support::sample_statement({.owner = "@"});
  else {
    text = test_support::sample_statement();
    text.insert(text.find("ВидОплаты"), "НазначениеПлатежа=@\r\n");
  }
  const size_t field = (entry_mib << 20) - test_support::to_windows1251(text).size() + 1;
  const std::string zip = test_support::zip_with_huge_field(text, field);
  const bool stored = kind >= 2;
  BenchDir dir;
  const LineSink drop = [](std::string) {};
  double peak_mib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = dir.path() / "out";
    fs::remove_all(out);
    if (kind == 3) (void)mail::intake_statements(zip, "statements.zip", out, std::nullopt, drop);
    const double before = status_kib("VmRSS");
    reset_peak_memory();
    state.ResumeTiming();
    auto saved = mail::intake_statements(zip, "statements.zip", out, std::nullopt, drop);
    state.PauseTiming();
    peak_mib = std::max(peak_mib, (status_kib("VmHWM") - before) / 1024);
    state.ResumeTiming();
    if (!saved || saved->size() != (stored ? 1u : 0u)) {
      state.SkipWithError(saved ? "the intake stored what it should not, or not what it should"
                                : saved.error().c_str());
      break;
    }
  }
  state.counters["zip_bytes"] = static_cast<double>(zip.size());
  state.counters["entry_mib"] = static_cast<double>(entry_mib);
  state.counters["peak_mib"] = peak_mib;
}
BENCHMARK(BM_IntakeHugeFieldDeflate64)
    ->ArgNames({"entry_mib", "field"})
    ->ArgsProduct({{64, 255}, {0, 1, 2, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
