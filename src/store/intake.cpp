#include "store/intake.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/ascii.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/zip.h"
#include "store/dates.h"
#include "store/statement.h"

namespace mail {

namespace fs = std::filesystem;

namespace {

using platform::path_text;


constexpr size_t ACCOUNT_DIGITS = 20;
constexpr size_t SHORTENED_NAME_HASH_DIGITS = 16;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a name's stem ends the way a shortened one does: "~" and SHORTENED_NAME_HASH_DIGITS hexadecimal digits
// (either letter case, for the file systems that do not tell them apart).
bool ends_like_shortened(std::string_view stem) {
  if (stem.size() <= SHORTENED_NAME_HASH_DIGITS) return false;
  const std::string_view mark = stem.substr(stem.size() - SHORTENED_NAME_HASH_DIGITS - 1);
  return mark.front() == '~' &&
         std::all_of(mark.begin() + 1, mark.end(), [](char c) { return platform::hex_digit_value(c).has_value(); });
}

// Whether a name's stem ends the way the name of a file kept as no statement does before its extension (in any
// letter case, for the file systems that do not tell them apart).
bool ends_like_not_statement(std::string_view stem) {
  return platform::to_lower(stem).ends_with(platform::to_lower(NOT_STATEMENT_MARK));
}

// "<bank>_<account>" and the tail (the extension with its dot, or more); shortened as statement_file_name says.
std::string file_name_with_tail(std::string_view bank, std::string_view account, const std::string& tail) {
  const std::string stem = fmt::format("{}_{}", sanitize_file_name(bank), sanitize_file_name(account));
  if (stem.size() + tail.size() <= platform::MAX_WRITTEN_NAME_BYTES && !ends_like_shortened(stem) &&
      !ends_like_not_statement(stem)) {
    return stem + tail;
  }
  // Too long for the file system: the start of the name, cut at a character boundary, and the first digits of
  // the whole name's SHA-256, so that two long accounts still get names of their own. A name that already ends
  // like that gets such an end of its own too (all of it fits before it): kept as it is, it would be the name of
  // the long account it looks shortened from, and one statement would replace the other. So does a name ending
  // in the mark of a file kept as no statement, which a statement must never replace.
  const std::string mark = fmt::format("~{}", platform::sha256_hex(stem).substr(0, SHORTENED_NAME_HASH_DIGITS));
  const size_t room = platform::MAX_WRITTEN_NAME_BYTES - mark.size() - tail.size();
  size_t cut = 0;
  for (size_t next = 0; next < stem.size();) {
    platform::next_char(stem, next);
    if (next > room) break;
    cut = next;
  }
  return stem.substr(0, cut) + mark + tail;
}

std::string_view last_component(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The first run of 20 ASCII digits in the suggested name, folder parts included.
std::optional<std::string> account_from_name(std::string_view name) {
  size_t run = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    run = is_digit(name[i]) ? run + 1 : 0;
    if (run == ACCOUNT_DIGITS) return std::string(name.substr(i + 1 - ACCOUNT_DIGITS, ACCOUNT_DIGITS));
  }
  return std::nullopt;
}

// A statement field inside a progress line: one line, and no longer than a real field.
std::string shown(std::string_view field) { return platform::peer_excerpt(field); }

// A stored path inside a progress line or an error: one line (its name is a statement's account and bank, its folder
// the user's), and no longer than a path may be.
constexpr size_t SHOWN_PATH_BYTES = 4096;
std::string shown_path(const fs::path& path) { return platform::peer_excerpt(path_text(path), SHOWN_PATH_BYTES); }

std::string summary(const StatementInfo& info) {
  std::string bank;
  if (info.bank) bank = shown(*info.bank);
  else if (info.sender) bank = fmt::format("не определён (Отправитель: {})", shown(*info.sender));
  else bank = "не определён";

  std::string period = "—";
  if (info.date_from && info.date_to) {
    period = *info.date_from == *info.date_to ? shown(*info.date_from)
                                              : fmt::format("{}…{}", shown(*info.date_from), shown(*info.date_to));
  }

  std::string text = fmt::format("банк: {} | счёт: {} | период: {} | операций: {}", bank,
                                 info.account ? shown(*info.account) : "—", period, info.documents);
  if (info.owner) {
    text += info.owner_inn ? fmt::format(" | владелец: {} (ИНН {})", shown(*info.owner), shown(*info.owner_inn))
                           : fmt::format(" | владелец: {}", shown(*info.owner));
  }
  return text;
}

// The saver proper, given the statement's facts (parsing is pure: the saver's own parse would give the same).
// A failure to create the folder or write the file sets the record's failure to IntakeFailure::Output.
Result<fs::path> store_statement(std::string_view data, std::string_view name, const StatementInfo& info,
                                 const fs::path& out_dir, const std::optional<std::string>& bank_hint,
                                 const LineSink& sink, const KeptForNewer& kept, IntakeRecord& record,
                                 const FilingDefaults& defaults) {
  const std::string bank = info.bank ? *info.bank : bank_hint ? *bank_hint : "Банк";
  const std::string account =
      info.account ? *info.account
                   : defaults.account ? *defaults.account : account_from_name(name).value_or("без_счета");
  const std::string file_name = statement_file_name(bank, account, extension_of(name));
  std::optional<std::string> day = info.date_from ? date_folder_of(*info.date_from) : std::nullopt;
  if (!day) day = defaults.day ? *defaults.day : sber::today();
  const fs::path folder = out_dir / *day;
  const fs::path path = folder / file_name;

  // A newer statement was stored there: whatever the path holds now, a later file or none, it stays so.
  if (kept && kept(path)) {
    sink(fmt::format("  оставляю выписку более нового письма: {}", shown_path(path)));
    return path;
  }

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    record.failure = IntakeFailure::Output;
    return fail(fmt::format("не удалось создать папку {}: {}", shown_path(folder), ec.message()));
  }

  if (fs::exists(fs::symlink_status(path, ec))) {
    Result<std::string> existing = platform::read_file(path);
    if (existing && *existing == data) {
      sink(fmt::format("  уже есть: {}", shown_path(path)));
      record.stored.push_back(path);
      return path;
    }
  }

  Result<void> written = platform::write_file_atomic(path, data);
  if (!written) {
    record.failure = IntakeFailure::Output;
    return fail(fmt::format("не удалось сохранить {}: {}", shown_path(path), written.error()));
  }

  sink(fmt::format("  {} → {}", summary(info), shown_path(path)));
  record.stored.push_back(path);
  return path;
}

// Hands each statement of the data to `take` in the intake's order (a single 1C file, or the 1C entries of one ZIP
// level) with its content, name and facts; the first error, the reader's or `take`'s, ends the walk.
using StatementVisitor =
    std::function<Result<void>(std::string_view content, std::string_view name, const StatementInfo& info)>;

Result<void> walk_statements(std::string_view data, std::string_view name, const StatementVisitor& take) {
  if (!data.starts_with("PK")) {
    const std::optional<StatementInfo> info = parse_statement(data, name);
    if (!info) return {};
    return take(data, name, *info);
  }
  Result<platform::ZipArchive> zip = platform::ZipArchive::open(data);
  if (!zip) return fail(fmt::format("не удалось открыть архив: {}", zip.error()));
  for (size_t i = 0; i < zip->size(); ++i) {
    Result<platform::ZipEntry> entry = zip->entry(i);
    if (!entry) return fail(fmt::format("не удалось прочитать файл архива: {}", entry.error()));
    if (entry->is_dir) continue;
    const std::string entry_name =
        platform::is_valid_utf8(entry->raw_name) ? entry->raw_name : platform::decode_cp437(entry->raw_name);
    Result<std::string> content = zip->read(i);
    if (!content) return fail(content.error());
    // A ZIP inside the ZIP is not opened: it does not begin like a 1C file, so it is skipped here.
    const std::optional<StatementInfo> info = parse_statement(*content, entry_name);
    if (!info) continue;
    if (Result<void> taken = take(*content, entry_name, *info); !taken) return taken;
  }
  return {};
}

// Stores every statement of the data; a path that `kept` names is left as it is.
Result<std::vector<fs::path>> intake_into(std::string_view data, std::string_view name, const fs::path& out_dir,
                                          const std::optional<std::string>& bank_hint, const LineSink& sink,
                                          const KeptForNewer& kept, IntakeRecord& record,
                                          const FilingDefaults& defaults) {
  record = IntakeRecord{};
  std::vector<fs::path> saved;
  const StatementVisitor store = [&](std::string_view content, std::string_view entry_name,
                                     const StatementInfo& info) -> Result<void> {
    Result<fs::path> path =
        store_statement(content, entry_name, info, out_dir, bank_hint, sink, kept, record, defaults);
    if (!path) return fail(path.error());
    saved.push_back(std::move(*path));
    return {};
  };
  Result<void> walked = walk_statements(data, name, store);
  if (!walked) return fail(walked.error());
  return saved;
}

}  // namespace

Result<std::vector<fs::path>> intake_statements(std::string_view data, std::string_view name, const fs::path& out_dir,
                                                const std::optional<std::string>& bank_hint, const LineSink& sink) {
  IntakeFailure failure = IntakeFailure::Data;
  return intake_statements(data, name, out_dir, bank_hint, sink, failure);
}

Result<std::vector<fs::path>> intake_statements(std::string_view data, std::string_view name, const fs::path& out_dir,
                                                const std::optional<std::string>& bank_hint, const LineSink& sink,
                                                IntakeFailure& failure, const FilingDefaults& defaults) {
  IntakeRecord record;
  Result<std::vector<fs::path>> saved = intake_into(data, name, out_dir, bank_hint, sink, {}, record, defaults);
  failure = record.failure;
  return saved;
}

Result<std::vector<fs::path>> intake_statements(std::string_view data, std::string_view name, const fs::path& out_dir,
                                                const std::optional<std::string>& bank_hint, const LineSink& sink,
                                                const KeptForNewer& kept, IntakeRecord& record) {
  return intake_into(data, name, out_dir, bank_hint, sink, kept, record, {});
}

Result<std::vector<StatementInfo>> read_statements(std::string_view data, std::string_view name) {
  std::vector<StatementInfo> found;
  const StatementVisitor note = [&](std::string_view, std::string_view, const StatementInfo& info) -> Result<void> {
    found.push_back(info);
    return {};
  };
  Result<void> walked = walk_statements(data, name, note);
  if (!walked) return fail(walked.error());
  return found;
}

std::optional<std::string> date_folder_of(std::string_view date_from) {
  std::vector<std::string_view> pieces;
  std::string_view rest = platform::trim(date_from);
  for (;;) {
    const size_t dot = rest.find('.');
    pieces.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  const auto all_digits = [](std::string_view p) { return std::all_of(p.begin(), p.end(), is_digit); };
  if (pieces.size() == 3 && pieces[0].size() == 2 && pieces[1].size() == 2 && pieces[2].size() == 4 &&
      all_digits(pieces[0]) && all_digits(pieces[1]) && all_digits(pieces[2]))
    return fmt::format("{}-{}-{}", pieces[2], pieces[1], pieces[0]);
  return std::nullopt;
}

std::string extension_of(std::string_view name) {
  const std::string_view last = last_component(name);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "txt";
  const std::string_view tail = last.substr(dot + 1);
  if (tail.empty() || tail.size() > 5) return "txt";
  return platform::to_lower(tail);
}

Result<fs::path> save_statement(std::string_view data, std::string_view name, const fs::path& out_dir,
                                const std::optional<std::string>& bank_hint, const LineSink& sink) {
  // Called with data that parse_statement recognised; anything else gets an empty description.
  IntakeRecord record;
  return store_statement(data, name, parse_statement(data, name).value_or(StatementInfo{}), out_dir, bank_hint, sink,
                         {}, record, {});
}

std::string statement_place(const fs::path& path) {
  return path_text(path.parent_path().filename()) + "/" + path_text(path.filename());
}

std::string statement_file_name(std::string_view bank, std::string_view account, std::string_view extension) {
  return file_name_with_tail(bank, account, fmt::format(".{}", replace_forbidden_chars(extension)));
}

std::string not_statement_file_name(std::string_view bank, std::string_view account, std::string_view extension) {
  return file_name_with_tail(bank, account,
                             fmt::format("{}.{}", NOT_STATEMENT_MARK, replace_forbidden_chars(extension)));
}

std::string replace_forbidden_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    // Bytes that are no UTF-8 read as U+FFFD and are kept as they are.
    const char32_t c = platform::next_char(text, i);
    const bool forbidden = c < 32 || (c >= 127 && c <= 159) || c == '"' || c == '*' || c == ':' || c == '<' ||
                           c == '>' || c == '?' || c == '|';
    if (forbidden) out += '_';
    else out.append(text.substr(start, i - start));
  }
  return out;
}

std::string sanitize_file_name(std::string_view part) {
  const std::string replaced = replace_forbidden_chars(last_component(part));
  std::string_view s = platform::trim(replaced);
  // One pass of dots after one pass of white space: ". x ." keeps its blanks, " .x. " does not.
  const size_t first = s.find_first_not_of('.');
  s = first == std::string_view::npos ? std::string_view() : s.substr(first, s.find_last_not_of('.') - first + 1);
  std::string out = s.empty() ? std::string("выписка_1c") : std::string(s);
  std::replace(out.begin(), out.end(), ' ', '_');
  return out;
}

}  // namespace mail
