/*
 * Stores statements that the direct bank API downloaded and tells the batch jobs whether one is
 * already on disk. find_existing_statement probes a fixed list of names, the dated-folder layout
 * first, then the older flat one. store_downloaded_statement hands the bytes to the mail statement
 * intake; when the intake saves nothing, it writes the raw bytes into the date folder. It then
 * reports each saved file as progress.
 */
#include "sber/download.h"

#include <fmt/format.h>

#include <system_error>

#include "mail/intake.h"
#include "platform/files.h"
#include "sber/statement_reply.h"

namespace sber {

namespace {

bool name_exists(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  // symlink_status counts a link to nowhere as an existing name; any error counts as absent.
  return !ec && std::filesystem::exists(status);
}

}  // namespace

std::optional<std::filesystem::path> find_existing_statement(const std::filesystem::path& out_dir,
                                                             std::string_view date, std::string_view account) {
  const std::string safe_account = mail::sanitize_file_name(account);
  const std::filesystem::path date_dir = out_dir / std::string(date);
  // The first name found wins, so txt beats zip, and zip beats 1c.
  for (const char* ext : {"txt", "zip", "1c"}) {
    auto path = date_dir / fmt::format("{}_{}.{}", STATEMENT_BANK, safe_account, ext);
    if (name_exists(path)) return path;
  }
  // The older layout writes the date as YYYYMMDD rather than YYYY-MM-DD.
  const std::string compact_date = date_without_dashes(date);
  for (const char* ext : {"txt", "zip"}) {
    auto path = out_dir / fmt::format("выписка_{}_{}.{}", compact_date, safe_account, ext);
    if (name_exists(path)) return path;
  }
  return std::nullopt;
}

void saver_log_sink(std::string) {}

Result<std::vector<std::filesystem::path>> store_downloaded_statement(const JobSender& tx, std::string_view bytes,
                                                                      std::string_view account,
                                                                      std::string_view date,
                                                                      const std::filesystem::path& out_dir,
                                                                      std::string_view write_error) {
  const std::string name = suggested_statement_name(date, account, bytes);
  // The suggested name gives the intake its file extension; saver_log_sink drops the intake's
  // lines.
  auto saved = mail::intake_statements(bytes, name, out_dir, std::string(STATEMENT_BANK), saver_log_sink);
  if (!saved) return platform::fail(saved.error());

  if (saved->empty()) {
    // Neither a 1C file nor an archive holding one: keep the bytes as they came, so nothing downloaded is lost.
    const std::filesystem::path folder = out_dir / std::string(date);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      return platform::fail(
          fmt::format("не удалось создать папку {}: {}", folder.string(), platform::os_error_text(ec)));
    }
    // The extension the suggested name carries, without its dot.
    const std::string ext = std::filesystem::path(name).extension().string().substr(1);
    const std::filesystem::path file =
        folder / fmt::format("{}_{}.{}", STATEMENT_BANK, mail::sanitize_file_name(account), ext);
    // write_error is a runtime format string whose single placeholder takes the write error's
    // text.
    if (auto written = platform::write_file_atomic(file, bytes); !written) {
      return platform::fail(fmt::format(fmt::runtime(write_error), written.error()));
    }
    saved->push_back(file);
  }

  // Progress is sent only once every file is stored; on an error the function returns before
  // reporting anything.
  for (const auto& path : *saved) {
    tx.send(JobMsg::Progress{fmt::format("сохранено: {}", path.filename().string())});
  }
  return saved;
}

}  // namespace sber
