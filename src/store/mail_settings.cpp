#include "store/mail_settings.h"

#include <fmt/format.h>

#include <system_error>

#include "store/program_dir.h"
#include "store/settings_file.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/protect.h"

namespace mail {

namespace fs = std::filesystem;
using platform::Json;
using platform::OrderedJson;
using platform::read_json_key;

namespace {

fs::path file_in(const fs::path& folder, std::string_view name) { return folder / fs::path(name); }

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

Result<Settings> parse_settings(std::string_view text) {
  auto doc = platform::parse_json(text);
  if (!doc) return fail(doc.error());
  return parse_settings_doc(*doc);
}

constexpr std::string_view KNOWN_KEYS[] = {"host",  "port",       "user",         "password",    "mailbox",
                                           "limit", "output_dir", "auto_enabled", "auto_minutes"};

// A mail_config.json whose replacement would lose something: it cannot be read, holds a key this version does not
// know, or a protected password this user's key cannot unprotect.
bool loses_something(std::string_view text) {
  auto doc = platform::parse_json(text);
  if (!doc) return true;
  auto parsed = parse_settings_doc(*doc);
  return !parsed || store::has_unknown_key(*doc, KNOWN_KEYS) || !platform::try_unprotect(parsed->password);
}

Result<void> write_file(const fs::path& folder, std::string_view name, std::string_view text) {
  if (auto written = platform::write_file_atomic(file_in(folder, name), text); !written)
    return fail(fmt::format("не удалось сохранить {}: {}", name, written.error()));
  return {};
}

}  // namespace

Settings Settings::load(const fs::path& folder) {
  bool not_read_whole = false;
  return load(folder, not_read_whole);
}

Settings Settings::load(const fs::path& folder, bool& not_read_whole) {
  Settings s;
  auto text = platform::read_file(file_in(folder, SETTINGS_FILE));
  std::error_code ec;
  not_read_whole = !text && fs::exists(file_in(folder, SETTINGS_FILE), ec);
  if (text) {
    if (auto parsed = parse_settings(*text)) s = std::move(*parsed);
    else not_read_whole = true;
  }
  auto password = platform::try_unprotect(s.password);
  if (!password) not_read_whole = true;
  s.password = password.value_or(std::string());

  // Compared exactly: a host of blanks is not empty and stays.
  if (s.host.empty()) s.host = DEFAULT_IMAP_HOST;
  if (s.port == 0) s.port = DEFAULT_IMAP_PORT;
  if (s.mailbox.empty()) s.mailbox = DEFAULT_MAILBOX;
  if (s.limit == 0) s.limit = DEFAULT_LIMIT;
  if (s.auto_minutes == 0) s.auto_minutes = DEFAULT_AUTO_MINUTES;
  return s;
}

Settings Settings::load() { return load(app::program_dir()); }

std::string saved_output_dir(const fs::path& folder) {
  auto text = platform::read_file(file_in(folder, SETTINGS_FILE));
  if (!text) return {};
  auto parsed = parse_settings(*text);
  return parsed ? std::move(parsed->output_dir) : std::string();
}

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

Checkpoint Checkpoint::load(const fs::path& folder) {
  auto text = platform::read_file(file_in(folder, CHECKPOINT_FILE));
  if (!text) return {};
  auto doc = platform::parse_json(*text);
  if (!doc || !doc->is_object()) return {};
  Checkpoint c;
  if (!read_json_key(*doc, "last_uid", c.last_uid)) return {};
  return c;
}

Checkpoint Checkpoint::load() { return load(app::program_dir()); }

Result<void> Checkpoint::save(const fs::path& folder) const {
  OrderedJson uids = OrderedJson::object();
  for (const auto& [mailbox, uid] : last_uid) uids[mailbox] = uid;  // std::map: byte order of the names
  OrderedJson doc = OrderedJson::object();
  doc["last_uid"] = std::move(uids);
  return write_file(folder, CHECKPOINT_FILE, platform::to_pretty_json(doc));
}

Result<void> Checkpoint::save() const { return save(app::program_dir()); }

}  // namespace mail
