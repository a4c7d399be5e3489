#include "store/settings_file.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace store {

namespace fs = std::filesystem;

namespace {

std::string name_text(const fs::path& path) { return platform::from_utf8_lossy(path.filename().string()); }

// The copy of this file that already holds these bytes, if any. Only files whose name has the copies' form and
// whose size matches are read.
std::optional<fs::path> copy_with_bytes(const fs::path& file, std::string_view bytes) {
  const std::string prefix = file.filename().string() + std::string(KEPT_ASIDE_MARK);
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->file_size(entry_ec) != bytes.size() || entry_ec) continue;
    if (auto held = platform::read_file(it->path()); held && *held == bytes) return it->path();
  }
  return std::nullopt;
}

// The file a save of `file` replaces: `file` itself, or the file at the end of its symbolic links.
Result<fs::path> saved_file(const fs::path& file) {
  auto target = platform::link_target(file);
  if (!target) return fail(fmt::format("ссылка {} не ведёт к файлу: {}", platform::path_text(file), target.error()));
  return target;
}

}  // namespace

fs::path kept_aside_name(const fs::path& file, std::chrono::system_clock::time_point now, unsigned n) {
  using namespace std::chrono;
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(now - day)};
  std::string name = fmt::format("{}{}{:04}{:02}{:02}-{:02}{:02}{:02}", file.filename().string(), KEPT_ASIDE_MARK,
                                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                 static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                                 time.seconds().count());
  if (n > 1) name += fmt::format("-{}", n);
  return file.parent_path() / name;
}

Result<std::optional<fs::path>> keep_aside(const fs::path& file, bool keep_anyway, const KeepAsideTest& keep,
                                           std::chrono::system_clock::time_point now) {
  std::error_code ec;
  // No file holds nothing to keep.
  if (fs::status(file, ec).type() == fs::file_type::not_found) return std::optional<fs::path>{};
  auto bytes = platform::read_file(file);
  if (!bytes) return fail(fmt::format("не удалось прочитать {}: {}", name_text(file), bytes.error()));
  if (!keep_anyway && !keep(*bytes)) return std::optional<fs::path>{};
  if (auto earlier = copy_with_bytes(file, *bytes)) return earlier;
  // The copy may hold secrets an older version wrote in the clear: it is the user's alone, like the key.
  for (unsigned n = 1;; ++n) {
    const fs::path copy = kept_aside_name(file, now, n);
    auto created = platform::create_file_once(copy, *bytes, 0600);
    if (!created) return fail(fmt::format("не удалось записать копию {}: {}", name_text(copy), created.error()));
    if (*created) return std::optional<fs::path>(copy);
  }
}

Result<void> write_settings_file(const fs::path& file, std::string_view text) {
  auto target = saved_file(file);
  if (!target) return fail(target.error());
  return platform::write_file_atomic(*target, text, NEW_SETTINGS_FILE_MODE);
}

Result<SaveOutcome> replace_settings_file(const fs::path& file, std::string_view text, bool keep_anyway,
                                          const KeepAsideTest& keep) {
  auto target = saved_file(file);
  if (!target) return fail(target.error());
  auto kept = keep_aside(*target, keep_anyway, keep, std::chrono::system_clock::now());
  if (!kept) return fail(kept.error());
  if (auto written = write_settings_file(*target, text); !written) return fail(written.error());
  return SaveOutcome{.kept_aside = std::move(*kept)};
}

std::string kept_aside_line(const fs::path& copy) {
  std::string copy_name = name_text(copy);
  const size_t mark = copy_name.rfind(KEPT_ASIDE_MARK);
  const std::string file_name = copy_name.substr(0, mark == std::string::npos ? 0 : mark);
  return fmt::format("Прежний файл {} прочитан не полностью, он сохранён как {}", file_name, copy_name);
}

bool has_unknown_key(const platform::Json& object, std::span<const std::string_view> known) {
  if (!object.is_object()) return false;
  for (const auto& item : object.items()) {
    if (std::ranges::find(known, std::string_view(item.key())) == known.end()) return true;
  }
  return false;
}

}  // namespace store
