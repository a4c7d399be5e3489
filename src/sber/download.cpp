#include "sber/download.h"

#include <fmt/format.h>

#include <system_error>

#include "mail/intake.h"
#include "sber/statement_reply.h"

namespace sber {

namespace {

bool name_exists(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  return !ec && std::filesystem::exists(status);
}

}  // namespace

std::optional<std::filesystem::path> find_existing_statement(const std::filesystem::path& out_dir,
                                                             std::string_view date, std::string_view account) {
  const std::string safe_account = mail::sanitize_file_name(account);
  const std::filesystem::path date_dir = out_dir / std::string(date);
  for (const char* ext : {"txt", "zip", "1c"}) {
    auto path = date_dir / fmt::format("{}_{}.{}", STATEMENT_BANK, safe_account, ext);
    if (name_exists(path)) return path;
  }
  const std::string compact_date = date_without_dashes(date);
  for (const char* ext : {"txt", "zip"}) {
    auto path = out_dir / fmt::format("выписка_{}_{}.{}", compact_date, safe_account, ext);
    if (name_exists(path)) return path;
  }
  return std::nullopt;
}

void saver_log_sink(std::string) {}

}  // namespace sber
