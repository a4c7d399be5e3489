// The statement store: parsing one large statement, storing it through the intake against writing the same bytes
// to a file, and storing a ZIP of many statements.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "store/intake.h"
#include "store/statement.h"
#include "platform/files.h"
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

}  // namespace

BENCHMARK_MAIN();
