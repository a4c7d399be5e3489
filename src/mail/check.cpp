/*
 * Runs a read-only access check of the configured mailbox and builds a short text report.
 * imap_check walks one IMAP session in a fixed order: settings check, connect, login, LIST,
 * SELECT, SEARCH and a header FETCH for each of the newest messages, adding one report line per
 * step and returning the first failure's text instead of the report. header_summary_line turns
 * each fetched header into one line, and rfc3339 formats its date.
 */
#include "mail/check.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "mail/imap.h"
#include "mail/sendable_settings.h"
#include "platform/mime.h"
#include "platform/text.h"

namespace mail {

namespace {

// The number of "* LIST" lines (exact case) of a response text.
size_t count_folders(std::string_view text) {
  size_t count = 0;
  // Works line by line; a "\r" before the '\n' does not matter, since only the line's start is
  // compared.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (text.substr(0, end).starts_with("* LIST")) ++count;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return count;
}

}  // namespace

std::string rfc3339(const platform::mime::DateTime& d) {
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", d.year, d.month, d.day, d.hour, d.minute,
                                 d.second);
  // A zero offset is written "Z"; any other is split into hours and minutes, e.g. -330 becomes
  // "-05:30".
  if (d.utc_offset_minutes == 0) return text + "Z";
  const int offset = d.utc_offset_minutes < 0 ? -d.utc_offset_minutes : d.utc_offset_minutes;
  return text + fmt::format("{}{:02}:{:02}", d.utc_offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
}

std::string header_summary_line(uint32_t number, std::string_view header_bytes) {
  std::string date;
  std::string sender = "—";
  std::string subject = "(без темы)";
  // When the header does not parse, the line keeps its defaults: no date, "—" as sender and "(без
  // темы)" as subject.
  if (Result<platform::mime::Message> message = platform::mime::parse(std::string(header_bytes))) {
    if (message->date) date = rfc3339(*message->date);
    if (const platform::mime::Address* from = message->first_from_mailbox(); from && !from->email.empty()) {
      sender = from->email;
    }
    if (message->subject) subject = *message->subject;
  }
  // The sender and the subject are whatever the mail says: each stays within its line.
  return fmt::format("  • [{}] {} {} — {}\n", number, date, platform::peer_excerpt(sender),
                     platform::peer_excerpt(subject));
}

Result<std::string> imap_check(const Settings& settings) {
  // Settings are checked before any connection is made, so a value that cannot be sent fails
  // without network traffic.
  if (Result<void> sendable = check_sendable_settings(settings); !sendable) return fail(std::move(sendable.error()));
  Result<ImapConn> conn = ImapConn::connect(settings.host, settings.port);
  if (!conn) return fail(std::move(conn.error()));
  if (Result<void> r = conn->login(settings.user, settings.password); !r) return fail(std::move(r.error()));
  // The report is lines; the settings it quotes (a hand-edited file) stay within theirs.
  std::string report = fmt::format("✔ Подключение установлено: {}:{} (TLS)\n✔ Вход выполнен: {}\n",
                                   platform::one_line(settings.host), settings.port, platform::one_line(settings.user));

  Result<ImapResponse> folders = conn->command(R"(LIST "" "*")");
  if (!folders) return fail(std::move(folders.error()));
  report += fmt::format("✔ Папок на сервере: {}\n", count_folders(folders->text));

  if (auto r = conn->select(settings.mailbox); !r) return fail(std::move(r.error()));
  Result<ImapResponse> search = conn->command("SEARCH ALL");
  if (!search) return fail(std::move(search.error()));
  // The numbers are taken as SEARCH lists them, and the newest are taken from the end of that
  // list.
  const std::vector<uint32_t> numbers = parse_search_uids(search->text);
  report += fmt::format("✔ Папка «{}»: писем {}\n", platform::one_line(settings.mailbox), numbers.size());

  // The newest five, the last listed first.
  const size_t shown = std::min<size_t>(numbers.size(), 5);
  if (shown > 0) report += "Последние письма:\n";
  for (size_t i = 0; i < shown; ++i) {
    // Walks from the end: for numbers [3, 7, 9] the lines come out for 9, 7, then 3.
    const uint32_t n = numbers[numbers.size() - 1 - i];
    Result<ImapResponse> header = conn->command(fmt::format("FETCH {} BODY.PEEK[HEADER]", n));
    if (!header) return fail(std::move(header.error()));
    // A reply with no literal yields an empty header, which gives the default line rather than a
    // failure.
    report += header_summary_line(n, header->literals.empty() ? std::string_view() : header->literals.front());
  }

  // The logout result is not checked; the report is already complete.
  conn->logout();
  return report;
}

}  // namespace mail
