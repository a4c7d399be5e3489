#pragma once
// The access check: a read-only tour of the configured mailbox (connect, log in, count folders, select, count
// messages, the headers of the newest five) that gives the user a short report.

#include <cstdint>
#include <string>
#include <string_view>

#include "store/mail_settings.h"
#include "platform/mime.h"
#include "platform/result.h"

namespace mail {

// The report, one line per step, each ending with a line end; or the first failure's text (a login, password or
// mailbox that cannot be sent, a connection, TLS or greeting error, or the server's tagged reply to LOGIN, LIST,
// SELECT, SEARCH or a header FETCH).
Result<std::string> imap_check(const Settings& settings);

// "  • [{n}] {date} {sender} — {subject}\n" for the header bytes of message n: the date in RFC 3339 form with the
// message's own offset (empty when unreadable), the first From address ("—" when none), the decoded Subject
// ("(без темы)" when none).
std::string header_summary_line(uint32_t number, std::string_view header_bytes);

// "YYYY-MM-DDTHH:MM:SS" and "Z" for a zero offset, else "+HH:MM" or "-HH:MM".
std::string rfc3339(const platform::mime::DateTime& date);

}  // namespace mail
