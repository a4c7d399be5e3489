#pragma once
// The two files of the mail side in the program folder: mail_config.json (which mailbox to read, where statements
// go, the window's automatic collection) and mail_state.json (how far the collection runs got in each mailbox, and
// the messages that wait for another try).
//
// Loading mail_config.json never fails: a missing or damaged file gives the defaults, and a password that cannot be
// unprotected reads as empty; a store::LoadReport says which. A
// mail_state.json that exists but cannot be read is an error, so that no run starts over without the progress it
// holds. Reading is strict: a key that occurs twice, a value of the wrong type or out of range makes the whole file
// unreadable. Unknown keys are ignored and lost at the next save.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "store/settings_file.h"

namespace mail {

inline constexpr std::string_view SETTINGS_FILE = "mail_config.json";
inline constexpr std::string_view CHECKPOINT_FILE = "mail_state.json";

// A common provider's IMAP server; the user sets the real one (and the login) on the settings tab.
inline constexpr std::string_view DEFAULT_IMAP_HOST = "imap.yandex.ru";
inline constexpr std::uint16_t DEFAULT_IMAP_PORT = 993;
inline constexpr std::string_view DEFAULT_MAILBOX = "INBOX";
inline constexpr std::uint64_t DEFAULT_LIMIT = 20;
inline constexpr std::uint32_t DEFAULT_AUTO_MINUTES = 60;

// Fields in the order of the file's keys. A default-made record holds the defaults.
struct Settings {
  std::string host{DEFAULT_IMAP_HOST};
  std::uint16_t port = DEFAULT_IMAP_PORT;
  std::string user;      // no built-in login
  std::string password;  // secret: written protected, never shown or logged
  std::string mailbox{DEFAULT_MAILBOX};
  std::uint64_t limit = DEFAULT_LIMIT;  // newest messages looked at without a checkpoint
  std::string output_dir;               // empty: the default statements folder
  bool auto_enabled = true;
  std::uint32_t auto_minutes = DEFAULT_AUTO_MINUTES;

  static Settings defaults() { return {}; }

  // <folder>/mail_config.json, fixed up (an empty host, mailbox and a zero port, limit or interval take the
  // defaults). The convenience form reads the program folder.
  static Settings load(const std::filesystem::path& folder);
  static Settings load();
  // The same, also telling whether the record holds less than the file: the file is there but cannot be read (the
  // defaults stand in for it), or its protected password cannot be unprotected (it reads as empty). Whoever keeps
  // the record passes this on to its next save.
  static Settings load(const std::filesystem::path& folder, bool& not_read_whole);
  // The same, saying what the record lacks: the file that could not be read, or the password (key "password") that
  // could not be unprotected.
  static Settings load(const std::filesystem::path& folder, store::LoadReport& report);

  // Replaces <folder>/mail_config.json. A file there is kept aside first (store/settings_file.h) when it cannot be
  // read, holds a key this version does not know or a protected password this user's key cannot unprotect, and
  // whatever it holds when `not_read_whole` (from load) is set. The error is
  // "не удалось сохранить mail_config.json: {reason}"; the file is then left as it was.
  Result<store::SaveOutcome> save(const std::filesystem::path& folder, bool not_read_whole = false) const;
  Result<store::SaveOutcome> save() const;

  bool operator==(const Settings&) const = default;
};

// output_dir of <folder>/mail_config.json as Settings::load would give it (empty when the file is missing or
// unreadable), without reading the secret key or decrypting the password.
std::string saved_output_dir(const std::filesystem::path& folder);
// The same, failing with the text of Settings::load's report when the file is there but cannot be read.
Result<std::string> read_saved_output_dir(const std::filesystem::path& folder);

// One message that failed and is tried again by later runs.
struct RetryEntry {
  std::uint32_t uid = 0;
  std::chrono::sys_seconds since{};  // its first failure
  std::chrono::sys_seconds last{};   // its latest failure
  // How many UTC dates it failed on; a failure to write into the output folder (a full disk) does not count.
  std::uint32_t days = 0;
  // Those dates as YYYY-MM-DD, in the order they were counted. An entry counted by an older version lists none:
  // then the date of `last` is among them when `days` is at least 1, and `days` may exceed the dates listed.
  std::vector<std::string> dates;
  // The connection was lost before its FETCH got a reply: the next run that fetches new mail fetches it first.
  bool first = false;

  bool operator==(const RetryEntry&) const = default;
};

// What the collection runs keep about one mailbox.
struct MailboxState {
  std::uint32_t tried_uid = 0;    // every UID up to it was tried at least once
  std::vector<RetryEntry> retry;  // the messages that failed and wait for another try, by ascending UID
  // The mailbox's UIDVALIDITY and the account ("<user>@<host>:<port>") it was seen on, when known: UIDs kept under
  // another one name other messages.
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::string> account;
  // The memory of newer statements, kept while messages wait on `retry`: each statement file that a message above
  // the lowest waiting UID stored (written, or found with the same bytes), as "<date folder>/<file name>" in the
  // output folder, with the highest such UID. No message writes at a path kept here for a higher UID.
  std::map<std::string, std::uint32_t> newer;

  // Every UID up to it is dealt with (saved, or given up): the lower of tried_uid and one below the lowest retry.
  std::uint32_t last_uid() const;

  bool operator==(const MailboxState&) const = default;
};

// mail_state.json: per mailbox name (the setting as typed) the keys "last_uid" (what older versions of the program
// read and continue from), "tried_uid", "retry" (entries {"uid", "since", "last", "days", "dates", "first"}, times
// in UTC as "2026-12-17T10:00:00Z", dates as "2026-12-17", "first" only when true), "uid_validity" and "account". A
// file without "tried_uid" for a mailbox has tried up to its "last_uid"; an entry without "dates" or "first" has
// none. "newer_statements", written only when a mailbox remembers some, holds per mailbox the entries
// {"file", "uid"} of MailboxState::newer, or {"file_base64", "uid"} for a name that is not UTF-8 (its bytes in
// Base64), so that every name loads back exactly; a name listed twice keeps the higher UID.
struct Checkpoint {
  std::map<std::string, MailboxState> mailboxes;  // a mailbox without an entry was never collected

  // <folder>/mail_state.json; a missing file gives no mailboxes. A file that exists but cannot be read, parsed or
  // understood is an error: "не удалось прочитать mail_state.json: {reason}".
  static Result<Checkpoint> load(const std::filesystem::path& folder);

  // Replaces <folder>/mail_state.json; the error is "не удалось сохранить mail_state.json: {reason}".
  Result<void> save(const std::filesystem::path& folder) const;

  bool operator==(const Checkpoint&) const = default;
};

}  // namespace mail
