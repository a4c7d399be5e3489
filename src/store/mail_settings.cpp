/*
 * Reads and writes the mail side's two JSON files in a folder. Settings::load reads
 * mail_config.json through parse_settings, unprotects the password and fills zero or empty fields
 * with the defaults, noting in a store::LoadReport what it could not read. Settings::save protects
 * the password and passes the new text to store::replace_settings_file, with loses_something as
 * the test of whether the old file must be kept aside. Checkpoint::load checks mail_state.json
 * strictly and merges its per-mailbox maps, retry lists and newer-statement memory into one
 * MailboxState per mailbox. Checkpoint::save writes them back, deriving "last_uid" from
 * MailboxState::last_uid.
 */
#include "store/mail_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "store/dates.h"
#include "store/program_dir.h"
#include "store/settings_file.h"
#include "platform/base64.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/protect.h"
#include "platform/text.h"

namespace mail {

namespace fs = std::filesystem;
using platform::Json;
using platform::OrderedJson;
using platform::read_json_key;

namespace {

fs::path file_in(const fs::path& folder, std::string_view name) { return folder / fs::path(name); }

// The braced list runs every read_json_key before the loop checks any, so each key present is read
// into s. The error returned is the first in list order, and on any error s is discarded.
Result<Settings> parse_settings_doc(const Json& doc) {
  if (!doc.is_object()) return fail("ожидался объект");
  Settings s;  // a missing key keeps its default
  for (auto r : {read_json_key(doc, "host", s.host), read_json_key(doc, "port", s.port),
                 read_json_key(doc, "user", s.user), read_json_key(doc, "password", s.password),
                 read_json_key(doc, "mailbox", s.mailbox), read_json_key(doc, "limit", s.limit),
                 read_json_key(doc, "output_dir", s.output_dir),
                 read_json_key(doc, "auto_enabled", s.auto_enabled),
                 read_json_key(doc, "auto_minutes", s.auto_minutes)}) {
    if (!r) return fail(r.error());
  }
  return s;
}

// A JSON syntax error is passed on with the parser's own text; only a document that parses is
// checked key by key.
Result<Settings> parse_settings(std::string_view text) {
  auto doc = platform::parse_json(text);
  if (!doc) return fail(doc.error());
  return parse_settings_doc(*doc);
}

// Must name every key that parse_settings_doc reads and Settings::save writes. A key written by
// save but missing here would count as unknown, so the previous file would be kept aside on every
// save.
constexpr std::string_view KNOWN_KEYS[] = {"host",  "port",       "user",         "password",    "mailbox",
                                           "limit", "output_dir", "auto_enabled", "auto_minutes"};

// A mail_config.json whose replacement would lose something: it cannot be read, holds a key this version does not
// know, or a protected password this user's key cannot unprotect.
bool loses_something(std::string_view text) {
  auto doc = platform::parse_json(text);
  if (!doc) return true;
  auto parsed = parse_settings_doc(*doc);
  // The password tested is the protected text as stored in the file. A document that fails
  // parse_settings_doc counts as losing something before the key and password checks run.
  return !parsed || store::has_unknown_key(*doc, KNOWN_KEYS) || !platform::try_unprotect(parsed->password);
}

// Used for mail_state.json. The store's own reason is prefixed with the file name, as the error
// texts in mail_settings.h give it.
Result<void> write_file(const fs::path& folder, std::string_view name, std::string_view text) {
  if (auto written = store::write_settings_file(file_in(folder, name), text); !written)
    return fail(fmt::format("не удалось сохранить {}: {}", name, written.error()));
  return {};
}

constexpr const char* NEWER_STATEMENTS_KEY = "newer_statements";

// The memory of newer statements of every mailbox, from the document's "newer_statements"; the error is the reason.
Result<void> read_newer_statements(const Json& doc, std::map<std::string, MailboxState>& mailboxes) {
  const auto newer = doc.find(NEWER_STATEMENTS_KEY);
  if (newer == doc.end()) return {};
  if (!newer->is_object()) return fail(fmt::format("\"{}\": ожидался объект", NEWER_STATEMENTS_KEY));
  for (const auto& [mailbox, entries] : newer->items()) {
    if (!entries.is_array()) return fail(fmt::format("\"{}\": \"{}\": ожидался массив", NEWER_STATEMENTS_KEY, mailbox));
    std::map<std::string, std::uint32_t>& memory = mailboxes[mailbox].newer;
    for (size_t i = 0; i < entries.size(); ++i) {
      const Json& item = entries[i];
      const std::string where = fmt::format("\"{}\": \"{}\": [{}]", NEWER_STATEMENTS_KEY, mailbox, i);
      std::uint32_t uid = 0;
      std::optional<std::string> file;
      std::optional<std::string> file_base64;
      for (auto r : {read_json_key(item, "uid", uid, platform::JsonKey::Required), read_json_key(item, "file", file),
                     read_json_key(item, "file_base64", file_base64)}) {
        if (!r) return fail(fmt::format("{}: {}", where, r.error()));
      }
      // IMAP UIDs start at 1, and no entry of the memory may hold 0.
      if (uid == 0) return fail(fmt::format("{}: UID 0", where));
      // Exactly one spelling of the name: both keys, or neither, fails.
      if (file.has_value() == file_base64.has_value()) {
        return fail(fmt::format("{}: нужен один из ключей \"file\" и \"file_base64\"", where));
      }
      if (file_base64) {
        // The decoded bytes become the name as they are, which is how a name that is not UTF-8
        // comes back unchanged.
        file = platform::base64_decode(*file_base64);
        if (!file) return fail(fmt::format("{}: \"file_base64\": не Base64", where));
      }
      // A name listed twice keeps the higher UID in either order: {"a", 5} then {"a", 9} leaves 9,
      // and so does 9 then 5.
      std::uint32_t& kept = memory[*file];
      kept = std::max(kept, uid);
    }
  }
  return {};
}

// "newer_statements" for the mailboxes that remember a statement; none when no mailbox does.
std::optional<OrderedJson> newer_statements_json(const std::map<std::string, MailboxState>& mailboxes) {
  OrderedJson newer = OrderedJson::object();
  for (const auto& [mailbox, state] : mailboxes) {
    if (state.newer.empty()) continue;
    OrderedJson list = OrderedJson::array();
    for (const auto& [file, uid] : state.newer) {
      OrderedJson item = OrderedJson::object();
      // The writer would replace the bytes of a name that is not UTF-8; Base64 keeps them.
      if (platform::is_valid_utf8(file)) item["file"] = file;
      else item["file_base64"] = platform::base64_encode(file);
      item["uid"] = uid;
      list.push_back(std::move(item));
    }
    newer[mailbox] = std::move(list);
  }
  if (newer.empty()) return std::nullopt;
  return newer;
}

}  // namespace

Settings Settings::load(const fs::path& folder) {
  bool not_read_whole = false;
  return load(folder, not_read_whole);
}

// Reduces the report to the one flag that the next save needs.
Settings Settings::load(const fs::path& folder, bool& not_read_whole) {
  store::LoadReport report;
  Settings s = load(folder, report);
  not_read_whole = report.not_read_whole();
  return s;
}

// The report is cleared first, so nothing from an earlier call stays in it.
Settings Settings::load(const fs::path& folder, store::LoadReport& report) {
  report = {};
  Settings s;
  // A file that exists but cannot be read goes into the report. A missing file yields no text and
  // no report, and the defaults stand.
  if (auto text = store::read_settings_file(file_in(folder, SETTINGS_FILE)); !text) {
    report.unreadable = std::move(text.error());
  } else if (*text) {
    // s is replaced only by a document that parses whole. On a bad document every field keeps its
    // default, not only the bad key.
    if (auto parsed = parse_settings(**text)) s = std::move(*parsed);
    else report.unreadable = store::unreadable_line(SETTINGS_FILE, parsed.error());
  }
  // This runs whether or not the file was read. When the password cannot be unprotected, it is
  // reported under the key "password" and becomes empty, and nothing else is lost.
  auto password = platform::try_unprotect(s.password);
  if (!password) report.locked.push_back({"password", store::locked_secret_line("password", SETTINGS_FILE)});
  s.password = password.value_or(std::string());

  // Compared exactly: a host of blanks is not empty and stays.
  if (s.host.empty()) s.host = DEFAULT_IMAP_HOST;
  // Zero counts as unset for each number, so "port": 0 in the file becomes 993, and a limit of 0
  // becomes 20.
  if (s.port == 0) s.port = DEFAULT_IMAP_PORT;
  if (s.mailbox.empty()) s.mailbox = DEFAULT_MAILBOX;
  if (s.limit == 0) s.limit = DEFAULT_LIMIT;
  if (s.auto_minutes == 0) s.auto_minutes = DEFAULT_AUTO_MINUTES;
  return s;
}

Settings Settings::load() { return load(app::program_dir()); }

// Any read or parse error becomes an empty string, which resolve_output_dir turns into the default
// folder.
std::string saved_output_dir(const fs::path& folder) { return read_saved_output_dir(folder).value_or(std::string()); }

// Reads only the parsed output_dir, without unprotecting the password. A missing file gives an
// empty string, as Settings::load would.
Result<std::string> read_saved_output_dir(const fs::path& folder) {
  auto text = store::read_settings_file(file_in(folder, SETTINGS_FILE));
  if (!text) return fail(std::move(text.error()));
  if (!*text) return std::string();
  auto parsed = parse_settings(**text);
  if (!parsed) return fail(store::unreadable_line(SETTINGS_FILE, parsed.error()));
  return std::move(parsed->output_dir);
}

// The password is protected before anything touches the disk, so a protect failure leaves the old
// file as it was. The keys are written in field order.
Result<store::SaveOutcome> Settings::save(const fs::path& folder, bool not_read_whole) const {
  auto protected_password = platform::protect(password);
  if (!protected_password)
    return fail(fmt::format("не удалось сохранить {}: {}", SETTINGS_FILE, protected_password.error()));
  OrderedJson doc = OrderedJson::object();
  doc["host"] = host;
  doc["port"] = port;
  doc["user"] = user;
  doc["password"] = *protected_password;
  doc["mailbox"] = mailbox;
  doc["limit"] = limit;
  doc["output_dir"] = output_dir;
  doc["auto_enabled"] = auto_enabled;
  doc["auto_minutes"] = auto_minutes;
  auto saved = store::replace_settings_file(file_in(folder, SETTINGS_FILE), platform::to_pretty_json(doc),
                                            not_read_whole, loses_something);
  if (!saved) return fail(fmt::format("не удалось сохранить {}: {}", SETTINGS_FILE, saved.error()));
  return saved;
}

Result<store::SaveOutcome> Settings::save() const { return save(app::program_dir()); }

// The lower of tried_uid and one below each waiting UID. For example, tried_uid 50 with retries at
// 12 and 30 gives min(50, 11, 29) = 11. With no retries it is tried_uid.
std::uint32_t MailboxState::last_uid() const {
  std::uint32_t dealt_with = tried_uid;
  for (const RetryEntry& entry : retry) dealt_with = std::min(dealt_with, entry.uid - 1);  // a UID is at least 1
  return dealt_with;
}

// Only a path that does not exist at all gives an empty checkpoint. Since symlink_status does not
// follow links, a dangling link goes on to read_file and fails like any unreadable file.
Result<Checkpoint> Checkpoint::load(const fs::path& folder) {
  const fs::path path = file_in(folder, CHECKPOINT_FILE);
  // The reason may quote the file, which anyone may have edited: one line, and short.
  const auto unreadable = [](std::string_view reason) {
    return fail(fmt::format("не удалось прочитать {}: {}", CHECKPOINT_FILE, platform::peer_excerpt(reason)));
  };
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return Checkpoint{};
  Result<std::string> text = platform::read_file(path);
  if (!text) return unreadable(text.error());
  Result<Json> doc = platform::parse_json(*text);
  if (!doc) return unreadable(doc.error());
  if (!doc->is_object()) return unreadable("ожидался объект");

  std::map<std::string, std::uint32_t> last_uid;
  std::map<std::string, std::uint32_t> tried_uid;
  std::map<std::string, std::uint32_t> uid_validity;
  std::map<std::string, std::string> account;
  for (auto r : {read_json_key(*doc, "last_uid", last_uid), read_json_key(*doc, "tried_uid", tried_uid),
                 read_json_key(*doc, "uid_validity", uid_validity),
                 read_json_key(*doc, "account", account)}) {
    if (!r) return unreadable(r.error());
  }

  Checkpoint c;
  // A file of an older version holds last_uid alone: it has tried that far. Whatever it holds, nothing up to
  // last_uid is waiting any more.
  for (const auto& [mailbox, uid] : last_uid) c.mailboxes[mailbox].tried_uid = uid;
  // Each mailbox takes the higher of the two. For example, last_uid 40 and tried_uid 35 give
  // tried_uid 40.
  for (const auto& [mailbox, uid] : tried_uid) {
    MailboxState& state = c.mailboxes[mailbox];
    state.tried_uid = std::max(state.tried_uid, uid);
  }
  const auto retry = doc->find("retry");
  if (retry != doc->end() && !retry->is_object()) return unreadable("\"retry\": ожидался объект");
  const Json no_retries = Json::object();
  // A missing "retry" walks an empty object, so only a present value of the wrong type fails.
  for (const auto& [mailbox, entries] : (retry == doc->end() ? no_retries : *retry).items()) {
    if (!entries.is_array()) return unreadable(fmt::format("\"retry\": \"{}\": ожидался массив", mailbox));
    std::vector<RetryEntry>& list = c.mailboxes[mailbox].retry;
    for (size_t i = 0; i < entries.size(); ++i) {
      const Json& item = entries[i];
      const std::string where = fmt::format("\"retry\": \"{}\": [{}]", mailbox, i);
      RetryEntry entry;
      std::string since;
      std::string last;
      for (auto r : {read_json_key(item, "uid", entry.uid, platform::JsonKey::Required),
                     read_json_key(item, "since", since, platform::JsonKey::Required),
                     read_json_key(item, "last", last, platform::JsonKey::Required),
                     read_json_key(item, "days", entry.days, platform::JsonKey::Required),
                     read_json_key(item, "dates", entry.dates), read_json_key(item, "first", entry.first)}) {
        if (!r) return unreadable(fmt::format("{}: {}", where, r.error()));
      }
      // Each listed date must read as midnight UTC of a real calendar day in the YYYY-MM-DD form.
      for (const std::string& date : entry.dates) {
        if (!sber::parse_utc_time(fmt::format("{}T00:00:00Z", date))) {
          return unreadable(fmt::format("{}: дата не в виде 2026-12-17", where));
        }
      }
      // An older file may count more days than it lists dates, but never fewer.
      if (entry.days < entry.dates.size()) return unreadable(fmt::format("{}: дней меньше, чем дат", where));
      const std::optional<std::chrono::sys_seconds> since_time = sber::parse_utc_time(since);
      const std::optional<std::chrono::sys_seconds> last_time = sber::parse_utc_time(last);
      if (entry.uid == 0) return unreadable(fmt::format("{}: UID 0", where));
      if (!since_time || !last_time) return unreadable(fmt::format("{}: время не в виде 2026-12-17T10:00:00Z", where));
      entry.since = *since_time;
      entry.last = *last_time;
      list.push_back(entry);
    }
    // The list is sorted so that it is kept by ascending UID, as MailboxState requires. A UID
    // listed twice for one mailbox makes the whole file unreadable.
    std::ranges::sort(list, {}, &RetryEntry::uid);
    if (std::ranges::adjacent_find(list, {}, &RetryEntry::uid) != list.end()) {
      return unreadable(fmt::format("\"retry\": \"{}\": UID повторяется", mailbox));
    }
  }
  // These run after the UID maps and may create entries for mailboxes that appear only here.
  for (const auto& [mailbox, value] : uid_validity) c.mailboxes[mailbox].uid_validity = value;
  for (const auto& [mailbox, value] : account) c.mailboxes[mailbox].account = value;
  if (Result<void> r = read_newer_statements(*doc, c.mailboxes); !r) return unreadable(r.error());
  return c;
}

// "last_uid" is written from last_uid(), so an older reader resumes below the lowest waiting
// message. "retry", "uid_validity" and "account" are always present, even as empty objects, but
// list only the mailboxes that have a value.
Result<void> Checkpoint::save(const fs::path& folder) const {
  // std::map: every object lists the mailboxes in byte order of their names.
  OrderedJson last_uid = OrderedJson::object();
  OrderedJson tried_uid = OrderedJson::object();
  OrderedJson retry = OrderedJson::object();
  OrderedJson uid_validity = OrderedJson::object();
  OrderedJson account = OrderedJson::object();
  for (const auto& [mailbox, state] : mailboxes) {
    last_uid[mailbox] = state.last_uid();
    tried_uid[mailbox] = state.tried_uid;
    if (!state.retry.empty()) {
      OrderedJson list = OrderedJson::array();
      for (const RetryEntry& entry : state.retry) {
        OrderedJson item = OrderedJson::object();
        item["uid"] = entry.uid;
        item["since"] = sber::utc_time_text(entry.since);
        item["last"] = sber::utc_time_text(entry.last);
        item["days"] = entry.days;
        item["dates"] = entry.dates;
        if (entry.first) item["first"] = true;
        list.push_back(std::move(item));
      }
      retry[mailbox] = std::move(list);
    }
    if (state.uid_validity) uid_validity[mailbox] = *state.uid_validity;
    if (state.account) account[mailbox] = *state.account;
  }
  OrderedJson doc = OrderedJson::object();
  doc["last_uid"] = std::move(last_uid);
  doc["tried_uid"] = std::move(tried_uid);
  doc["retry"] = std::move(retry);
  doc["uid_validity"] = std::move(uid_validity);
  doc["account"] = std::move(account);
  // Added only when some mailbox remembers a statement, so files without that memory keep their
  // older shape.
  if (std::optional<OrderedJson> newer = newer_statements_json(mailboxes)) doc[NEWER_STATEMENTS_KEY] = std::move(*newer);
  return write_file(folder, CHECKPOINT_FILE, platform::to_pretty_json(doc));
}

}  // namespace mail
