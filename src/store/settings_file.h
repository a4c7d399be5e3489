#pragma once
// How a save replaces a settings or state file of the program folder (sber_config.json, mail_config.json,
// mail_state.json): through a symbolic link to the file at its end, which is replaced in its own folder while the
// link stays; with the permission bits of the file it replaces, or readable and writable by its owner alone when it
// is new, since these files hold logins, account numbers and the mail account. And, for the two settings files, a
// file there that the new text would lose something of is kept aside first, beside the file the link leads to and
// under that file's name.
//
// Loading reads a file that cannot be read as the defaults, and drops what it does not know; the next save would
// write that over the file, and with it every login, token and password a single hand edit had made unreadable. So
// before the file is replaced, its bytes are copied unchanged to "<name>.unreadable-<YYYYMMDD-HHMMSS>" (UTC) in the
// same folder, "-2", "-3"… added when that name is taken. An earlier copy is never replaced, and no copy is made
// when one of them holds the same bytes already. A file larger than MAX_SETTINGS_FILE_BYTES is never read: it gets
// the copy's name as a second link instead, which the save removes again when it fails.
//
// What a load could not take from a file is said in a LoadReport, in the words the window and the command line show.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace store {

inline constexpr std::string_view KEPT_ASIDE_MARK = ".unreadable-";

// The largest settings file that is read; none comes near it. A larger one counts as a file that cannot be read.
inline constexpr std::uintmax_t MAX_SETTINGS_FILE_BYTES = std::uintmax_t{16} << 20;

// The text of a settings file (a symbolic link followed): nothing when there is no file, else its bytes. The error
// is "не удалось прочитать {file name}: {reason}" for a file that is there but cannot be read, or is larger than
// MAX_SETTINGS_FILE_BYTES ("файл больше 16 МиБ"; its bytes are then never read).
Result<std::optional<std::string>> read_settings_file(const std::filesystem::path& file);

// "не удалось прочитать {file name}: {reason}", the reason one short line (it may quote the file).
std::string unreadable_line(std::string_view file_name, std::string_view reason);

// "не удалось расшифровать {secret} из {file name}: значение защищено ключом другого пользователя или повреждено".
// `secret` names the secret (its key in the file), never its value.
std::string locked_secret_line(std::string_view secret, std::string_view file_name);

// What a load could not take from a settings file.
struct LoadReport {
  // A protected secret that this user's key cannot unprotect: it reads as empty.
  struct Locked {
    std::string key;   // where it stands in the file: "password", "broker_api_key", "profiles[1].access_token"
    std::string line;  // locked_secret_line
  };

  // The file is there but cannot be read (unreadable_line): the defaults stand in for all of it.
  std::optional<std::string> unreadable;
  std::vector<Locked> locked;

  // The record holds less than the file; its next save keeps the file aside.
  bool not_read_whole() const { return unreadable.has_value() || !locked.empty(); }
  // Every line, the unreadable file first, then the secrets in the file's order.
  std::vector<std::string> lines() const;
  // The line of the secret at `key`, when it could not be unprotected.
  std::optional<std::string> locked_line(std::string_view key) const;
};

// Whether the file a save is about to replace is to be kept aside, judged from its bytes.
using KeepAsideTest = std::function<bool(std::string_view bytes)>;

// What a save did besides writing the file.
struct SaveOutcome {
  // The copy that holds the bytes of the file the save replaced (an earlier copy when it held them already).
  std::optional<std::filesystem::path> kept_aside;

  bool operator==(const SaveOutcome&) const = default;
};

// "<name>.unreadable-<YYYYMMDD-HHMMSS>" with the UTC time of `now`, and "-<n>" after it for n from 2 on.
std::filesystem::path kept_aside_name(const std::filesystem::path& file, std::chrono::system_clock::time_point now,
                                      unsigned n = 1);

// Keeps `file` aside when it exists and `keep` says so of its bytes (always when `keep_anyway`, and without asking
// for a file larger than MAX_SETTINGS_FILE_BYTES, which is linked rather than copied, and the link made 0600).
// Gives the copy, or nothing when there is no file or it need not be kept. The error, for the caller's own prefix,
// is "не удалось прочитать {file name}: {reason}" or "не удалось записать копию {copy name}: {reason}"; the file is
// then left as it is.
Result<std::optional<std::filesystem::path>> keep_aside(const std::filesystem::path& file, bool keep_anyway,
                                                        const KeepAsideTest& keep,
                                                        std::chrono::system_clock::time_point now);

// The permission bits of a settings or state file that a save creates.
inline constexpr unsigned NEW_SETTINGS_FILE_MODE = 0600;

// The save of a state file: the text written whole over the file that `file` names, or over the file at the end of
// its symbolic links, keeping its permission bits (NEW_SETTINGS_FILE_MODE for a new file). The error is the reason
// alone, for the caller's own prefix; a link to nowhere or a loop of links fails with "ссылка {path of the link} не
// ведёт к файлу: {reason}". The file is then left as it was.
Result<void> write_settings_file(const std::filesystem::path& file, std::string_view text);

// The save of a settings file: keep_aside at the present time, then the text written whole as write_settings_file
// does, both on the file at the end of the links. The error is the reason alone, for the caller's own prefix; a link
// kept aside is then removed again, and the file left as it was.
Result<SaveOutcome> replace_settings_file(const std::filesystem::path& file, std::string_view text, bool keep_anyway,
                                          const KeepAsideTest& keep);

// The window's line on a file kept aside: "Прежний файл {name} прочитан не полностью, он сохранён как {copy name}".
std::string kept_aside_line(const std::filesystem::path& copy);

// Whether a JSON object holds a key that is none of `known`. Only this object's own keys count.
bool has_unknown_key(const platform::Json& object, std::span<const std::string_view> known);

}  // namespace store
