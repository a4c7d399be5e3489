#pragma once
// The one door through which every recognised statement reaches the disk: a single 1C file, or the 1C entries of
// one ZIP level, stored as <out_dir>/<YYYY-MM-DD>/<Bank>_<account>.<ext>.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "store/statement.h"

// Takes one progress line. The collection run, the intake and the saver report through it, on the caller's thread.
using LineSink = std::function<void(std::string)>;

namespace mail {

// Where an intake's error lies: in the data (an archive that cannot be read), or in the output folder (a folder that
// could not be created, a file that could not be written: a full disk, a file where a folder should be).
enum class IntakeFailure : unsigned char { Data, Output };

// Whether a statement must leave the path it would be stored at as it is, because a newer statement is kept there.
using KeptForNewer = std::function<bool(const std::filesystem::path& path)>;

// What one intake did besides its result, also when it failed.
struct IntakeRecord {
  IntakeFailure failure = IntakeFailure::Data;  // where the error lies, when there is one
  // The files written, or found there with the same bytes, in that order: also those stored before an error.
  std::vector<std::filesystem::path> stored;
};

// What a statement that does not tell its day (no ДатаНачала read as a date) or its account (no РасчСчет) is
// filed under. Unset: today's date, and the first run of 20 digits in the suggested name.
struct FilingDefaults {
  std::optional<std::string> day;      // YYYY-MM-DD
  std::optional<std::string> account;
};

// The stored paths in the order they were stored (possibly none), or the first error; the second form also tells
// where that error lies, and may be given what a statement that does not say is filed under.
Result<std::vector<std::filesystem::path>> intake_statements(std::string_view data, std::string_view name,
                                                             const std::filesystem::path& out_dir,
                                                             const std::optional<std::string>& bank_hint,
                                                             const LineSink& sink);
Result<std::vector<std::filesystem::path>> intake_statements(std::string_view data, std::string_view name,
                                                             const std::filesystem::path& out_dir,
                                                             const std::optional<std::string>& bank_hint,
                                                             const LineSink& sink, IntakeFailure& failure,
                                                             const FilingDefaults& defaults = {});
// The same, with the paths a statement must leave as they are. Such a path is neither written nor created (nor its
// folder), whatever is there or missing; its line says so, and it counts among the result's paths, as a file found
// with the same bytes does, but not among the record's stored files.
Result<std::vector<std::filesystem::path>> intake_statements(std::string_view data, std::string_view name,
                                                             const std::filesystem::path& out_dir,
                                                             const std::optional<std::string>& bank_hint,
                                                             const LineSink& sink, const KeptForNewer& kept,
                                                             IntakeRecord& record);

// The facts of every statement the intake would store from the same data and name, in its order, without writing
// anything: a single 1C file, or the 1C entries of one ZIP level. An archive that cannot be read fails with the
// intake's own text.
Result<std::vector<StatementInfo>> read_statements(std::string_view data, std::string_view name);

// The date folder a ДатаНачала names: DD.MM.YYYY (ASCII digits, not range-checked; blanks around it trimmed) as
// YYYY-MM-DD; nothing for any other form.
std::optional<std::string> date_folder_of(std::string_view date_from);

// The extension the intake gives a file of this suggested name: the lower-cased text after the last '.' of the last
// name component when it is 1 to 5 bytes long, else "txt".
std::string extension_of(std::string_view name);

// Stores one recognised statement; only the intake calls it.
Result<std::filesystem::path> save_statement(std::string_view data, std::string_view name,
                                             const std::filesystem::path& out_dir,
                                             const std::optional<std::string>& bank_hint, const LineSink& sink);

// Where a stored statement's path lies in the output folder: "<date folder>/<file name>", its bytes as the file
// system names them (not necessarily UTF-8).
std::string statement_place(const std::filesystem::path& path);

// "<bank>_<account>.<extension>" with the bank and the account made safe by sanitize_file_name and the extension
// by replace_forbidden_chars. A name too long to be written is shortened: the start of "<bank>_<account>" cut at a
// character boundary, "~" and the first 16 hexadecimal digits of the SHA-256 of the whole "<bank>_<account>",
// then the extension. So is a "<bank>_<account>" that already ends in "~" and 16 hexadecimal digits (of either
// case), however short, so that no two accounts share a name, and one that ends in NOT_STATEMENT_MARK (in any letter
// case), so that no statement takes the name of a file kept as no statement; every other name that fits stays as
// it is.
std::string statement_file_name(std::string_view bank, std::string_view account, std::string_view extension);

// The mark a bank download puts before the extension of a file it keeps although it holds no statement.
inline constexpr std::string_view NOT_STATEMENT_MARK = ".не_выписка";

// "<bank>_<account>.не_выписка.<extension>", made and shortened like statement_file_name: the name under which a
// bank download keeps bytes that hold no statement. No statement_file_name is ever this name, since a
// "<bank>_<account>" that ends in ".не_выписка" (in any letter case) gets a shortened end of its own there.
std::string not_statement_file_name(std::string_view bank, std::string_view account, std::string_view extension);

std::string sanitize_file_name(std::string_view part);
std::string replace_forbidden_chars(std::string_view text);

}  // namespace mail
