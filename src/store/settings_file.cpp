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

std::string copy_error(const fs::path& copy, std::string_view reason) {
  return fmt::format("не удалось записать копию {}: {}", name_text(copy), reason);
}

// What keep_aside did: the copy it names, and for a file kept aside as a second link, the permissions the file had
// before the link made them 0600 (the two names share them until the save replaces the file).
struct Aside {
  std::optional<fs::path> copy;
  std::optional<fs::perms> linked_from;
};

// A file too large to read is kept aside as it is, under a second name: no byte of it is copied, and the name is
// the user's alone, like a copy.
Result<Aside> link_aside(const fs::path& file, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  const fs::perms before = fs::status(file, ec).permissions();
  for (unsigned n = 1;; ++n) {
    const fs::path copy = kept_aside_name(file, now, n);
    auto linked = platform::link_file_once(file, copy);
    if (!linked) return fail(copy_error(copy, linked.error()));
    if (!*linked) continue;
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(copy, ignored);
      return fail(copy_error(copy, platform::os_error_text(ec)));
    }
    return Aside{.copy = copy, .linked_from = before};
  }
}

Result<Aside> put_aside(const fs::path& file, bool keep_anyway, const KeepAsideTest& keep,
                        std::chrono::system_clock::time_point now) {
  std::error_code ec;
  // No file holds nothing to keep.
  const fs::file_status status = fs::status(file, ec);
  if (status.type() == fs::file_type::not_found) return Aside{};
  if (fs::is_regular_file(status)) {
    if (const std::uintmax_t size = fs::file_size(file, ec); !ec && size > MAX_SETTINGS_FILE_BYTES) {
      return link_aside(file, now);
    }
  }
  auto bytes = platform::read_file(file, MAX_SETTINGS_FILE_BYTES);
  if (!bytes) return fail(unreadable_line(name_text(file), bytes.error()));
  if (!keep_anyway && !keep(*bytes)) return Aside{};
  if (auto earlier = copy_with_bytes(file, *bytes)) return Aside{.copy = earlier};
  // The copy may hold secrets an older version wrote in the clear: it is the user's alone, like the key.
  for (unsigned n = 1;; ++n) {
    const fs::path copy = kept_aside_name(file, now, n);
    auto created = platform::create_file_once(copy, *bytes, 0600);
    if (!created) return fail(copy_error(copy, created.error()));
    if (*created) return Aside{.copy = copy};
  }
}

// After a save that failed: a link kept aside goes again, and the file gets its permissions back.
void take_back(const fs::path& file, const Aside& aside) {
  if (!aside.linked_from || !aside.copy) return;
  std::error_code ec;
  fs::permissions(file, *aside.linked_from, ec);
  fs::remove(*aside.copy, ec);
}

// After a save that succeeded: a file kept aside as a second link lent its permissions to that link, and the save
// took them over; the new file gets the bits the old one had.
void keep_bits(const fs::path& file, const Aside& aside) {
  if (!aside.linked_from) return;
  std::error_code ec;
  fs::permissions(file, *aside.linked_from, ec);
}

// The file a save of `file` replaces: `file` itself, or the file at the end of its symbolic links.
Result<fs::path> saved_file(const fs::path& file) {
  auto target = platform::link_target(file);
  if (!target) return fail(fmt::format("ссылка {} не ведёт к файлу: {}", platform::path_text(file), target.error()));
  return target;
}

}  // namespace

Result<std::optional<std::string>> read_settings_file(const fs::path& file) {
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return std::optional<std::string>{};
  // A link to nowhere, or a loop of links, is a file that cannot be read, not a missing one.
  if (auto target = saved_file(file); !target) return fail(unreadable_line(name_text(file), target.error()));
  auto bytes = platform::read_file(file, MAX_SETTINGS_FILE_BYTES);
  if (!bytes) return fail(unreadable_line(name_text(file), bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

std::string unreadable_line(std::string_view file_name, std::string_view reason) {
  return fmt::format("не удалось прочитать {}: {}", file_name, platform::peer_excerpt(reason));
}

std::string locked_secret_line(std::string_view secret, std::string_view file_name) {
  return fmt::format("не удалось расшифровать {} из {}: значение защищено ключом другого пользователя или повреждено",
                     secret, file_name);
}

std::vector<std::string> LoadReport::lines() const {
  std::vector<std::string> lines;
  if (unreadable) lines.push_back(*unreadable);
  for (const Locked& secret : locked) lines.push_back(secret.line);
  return lines;
}

std::optional<std::string> LoadReport::locked_line(std::string_view key) const {
  for (const Locked& secret : locked) {
    if (secret.key == key) return secret.line;
  }
  return std::nullopt;
}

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
  auto aside = put_aside(file, keep_anyway, keep, now);
  if (!aside) return fail(aside.error());
  return std::move(aside->copy);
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
  auto kept = put_aside(*target, keep_anyway, keep, std::chrono::system_clock::now());
  if (!kept) return fail(kept.error());
  if (auto written = write_settings_file(*target, text); !written) {
    take_back(*target, *kept);
    return fail(written.error());
  }
  keep_bits(*target, *kept);
  return SaveOutcome{.kept_aside = std::move(kept->copy)};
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
