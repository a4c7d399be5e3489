#include "mail/imap.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/ascii.h"
#include "platform/text.h"

namespace mail {

namespace {

// An untagged BYE: "* BYE", alone or followed by a space and text, in any letter case.
bool is_bye(std::string_view line) {
  constexpr std::string_view bye = "* BYE";
  if (line.size() < bye.size() || !platform::ascii_iequals(line.substr(0, bye.size()), bye)) return false;
  const std::string_view rest = line.substr(bye.size());
  return rest.empty() || rest.front() == ' ' || rest.front() == '\r' || rest.front() == '\n';
}

}  // namespace

ImapConn::ImapConn(std::unique_ptr<platform::ByteStream> stream, uint64_t response_literal_bytes)
    : stream_(std::move(stream)),
      buffer_(std::make_unique<char[]>(IMAP_READ_BUFFER_BYTES)),
      response_literal_bytes_(response_literal_bytes) {}

Result<ImapConn> ImapConn::connect(std::string_view host, uint16_t port) {
  auto tls = platform::TlsStream::connect(host, port, IMAP_RECEIVE_TIMEOUT);
  if (!tls) return fail(std::move(tls.error()));
  return start(std::make_unique<platform::TlsStream>(std::move(*tls)));
}

Result<ImapConn> ImapConn::start(std::unique_ptr<platform::ByteStream> stream, uint64_t response_literal_bytes) {
  ImapConn conn(std::move(stream), response_literal_bytes);
  auto greeting = conn.read_line();
  if (!greeting) return fail(std::move(greeting.error()));
  const std::string line = platform::from_utf8_lossy(*greeting);
  if (!line.starts_with("* OK")) {
    return fail(fmt::format("сервер не готов к работе: {}", platform::peer_excerpt(platform::trim(line))));
  }
  return conn;
}

bool ImapConn::fill(std::string& error) {
  auto n = stream_->read_some(std::span<char>(buffer_.get(), IMAP_READ_BUFFER_BYTES));
  if (!n) {
    error = std::move(n.error());
    return false;
  }
  begin_ = 0;
  end_ = *n;
  error.clear();
  return *n > 0;
}

Result<std::string> ImapConn::read_line() {
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      std::string error;
      if (!fill(error)) {
        if (!error.empty()) return fail(fmt::format("ошибка чтения IMAP: {}", error));
        if (line.empty()) return fail("сервер закрыл соединение");
        return line;  // the stream ended inside a line: what arrived is the line
      }
    }
    const char* start = buffer_.get() + begin_;
    const size_t available = end_ - begin_;
    const void* lf = std::memchr(start, '\n', available);
    const size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : available;
    // A server that never ends a line must not fill the memory: one line is bounded like a whole response.
    if (line.size() + take > MAX_RESPONSE_TEXT_BYTES) return fail("ответ IMAP слишком длинный");
    line.append(start, take);
    begin_ += take;
    if (lf) return line;
  }
}

Result<std::string> ImapConn::read_literal(uint64_t size) {
  std::string data;
  const auto n = static_cast<size_t>(size);
  std::string error;
  size_t got = 0;
  // The buffer of the announced size is made once; the bytes go straight into it, first those already buffered,
  // then from the stream without passing through the line buffer.
  data.resize_and_overwrite(n, [&](char* out, size_t) {
    const size_t buffered = std::min(n, end_ - begin_);
    std::memcpy(out, buffer_.get() + begin_, buffered);
    begin_ += buffered;
    got = buffered;
    while (got < n) {
      auto r = stream_->read_some(std::span<char>(out + got, n - got));
      if (!r) {
        error = std::move(r.error());
        break;
      }
      if (*r == 0) {
        error = "сервер закрыл соединение";
        break;
      }
      got += *r;
    }
    return got;
  });
  // A byte of the literal (a message's body) is a reply of the command's own, unless the server said BYE before it.
  if (got > 0 && !spent_) answered_ = true;
  if (!error.empty()) return fail(fmt::format("ошибка чтения литерала: {}", error));
  return data;
}

Result<ImapResponse> ImapConn::command(std::string_view cmd) {
  answered_ = false;
  if (spent_) return fail(fmt::format("соединение IMAP прервано: {}", *spent_));
  bool in_step = false;
  Result<ImapResponse> response = exchange(cmd, in_step);
  if (spent_) {
    // The server said BYE in this response: the session is over whatever the tagged line says, and the BYE tells why.
    if (!response) return fail(*spent_);
  } else if (!response && !in_step) {
    // What is left of a response that failed halfway (a time-out, a bound) would be read as the next one's.
    spent_ = response.error();
  }
  return response;
}

Result<ImapResponse> ImapConn::exchange(std::string_view cmd, bool& in_step) {
  ++tag_counter_;
  const std::string tag = fmt::format("A{:04}", tag_counter_);
  if (auto sent = stream_->write_all(fmt::format("{} {}\r\n", tag, cmd)); !sent) {
    return fail(fmt::format("ошибка отправки IMAP: {}", sent.error()));
  }

  ImapResponse response;
  uint64_t literal_bytes = 0;  // announced by this response so far
  for (;;) {
    auto raw = read_line();
    if (!raw) return fail(std::move(raw.error()));
    std::string line = platform::from_utf8_lossy(*raw);

    if (auto size = imap_literal_size(line)) {
      if (*size > MAX_LITERAL_BYTES) {
        return fail(fmt::format("слишком большой ответ сервера: {} байт", *size));
      }
      // A server may put any number of literals into one response (sixty FETCH lines of 64 MiB each would fill
      // the memory): together they are bounded too, before any byte of the one that would pass the bound is read.
      if (*size > response_literal_bytes_ - literal_bytes) {
        return fail(fmt::format("слишком большой ответ сервера: литералы вместе больше {} байт",
                                response_literal_bytes_));
      }
      literal_bytes += *size;
      auto literal = read_literal(*size);
      if (!literal) return fail(std::move(literal.error()));
      response.literals.push_back(std::move(*literal));
      // The line after the literal completes the logical line; it is not looked at for a further literal: the
      // commands sent here fetch one body per message, so one literal per logical line is all a reply carries.
      auto rest = read_line();
      if (!rest) return fail(std::move(rest.error()));
      line += platform::from_utf8_lossy(*rest);
    }

    response.text += line;
    if (is_bye(line) && !spent_) spent_ = platform::peer_excerpt(platform::trim(line));
    if (line.starts_with(tag)) {
      // Lenient on purpose: the tagged line counts as success when " OK" occurs anywhere in it, in any letter
      // case, so that a server wording its status line oddly still works; anything else fails with that line.
      in_step = true;
      if (!spent_) answered_ = true;
      if (platform::to_upper(line).find(" OK") != std::string::npos) return response;
      return fail(platform::peer_excerpt(platform::trim(line)));
    }
    if (response.text.size() > MAX_RESPONSE_TEXT_BYTES) return fail("ответ IMAP слишком длинный");
  }
}

Result<void> ImapConn::login(std::string_view user, std::string_view password) {
  Result<std::string> quoted_user = imap_quote(user);
  if (!quoted_user) return fail(std::move(quoted_user.error()));
  Result<std::string> quoted_password = imap_quote(password);
  if (!quoted_password) return fail(std::move(quoted_password.error()));
  auto r = command(fmt::format("LOGIN {} {}", *quoted_user, *quoted_password));
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<std::optional<uint32_t>> ImapConn::select(std::string_view mailbox) {
  Result<std::string> quoted = imap_quote(mailbox);
  if (!quoted) return fail(std::move(quoted.error()));
  auto r = command(fmt::format("SELECT {}", *quoted));
  if (!r) return fail(std::move(r.error()));
  return parse_uid_validity(r->text);
}

void ImapConn::logout() { (void)command("LOGOUT"); }

bool imap_quotable(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<std::string> imap_quote(std::string_view value) {
  if (!imap_quotable(value)) return fail("строка для IMAP содержит перевод строки или нулевой символ");
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<uint64_t> imap_literal_size(std::string_view line) {
  const std::string_view trimmed = platform::trim(line);
  if (trimmed.empty() || trimmed.back() != '}') return std::nullopt;
  const size_t open = trimmed.rfind('{', trimmed.size() - 1);
  if (open == std::string_view::npos) return std::nullopt;
  return platform::parse_decimal(trimmed.substr(open + 1, trimmed.size() - open - 2));
}

std::optional<uint32_t> parse_uid_validity(std::string_view response_text) {
  constexpr std::string_view prefix = "* OK [UIDVALIDITY ";
  while (!response_text.empty()) {
    const size_t lf = response_text.find('\n');
    const std::string_view line = response_text.substr(0, lf);
    response_text.remove_prefix(lf == std::string_view::npos ? response_text.size() : lf + 1);
    if (line.size() < prefix.size() || !platform::ascii_iequals(line.substr(0, prefix.size()), prefix)) continue;
    const std::string_view rest = line.substr(prefix.size());
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) continue;
    const std::optional<uint64_t> n = platform::parse_decimal(rest.substr(0, close), UINT32_MAX);
    if (n && *n > 0) return static_cast<uint32_t>(*n);
  }
  return std::nullopt;
}

std::vector<uint32_t> parse_search_uids(std::string_view response_text) {
  std::vector<uint32_t> uids;
  size_t line_start = 0;
  while (line_start < response_text.size()) {
    size_t lf = response_text.find('\n', line_start);
    const size_t line_end = lf == std::string_view::npos ? response_text.size() : lf;
    std::string_view line = response_text.substr(line_start, line_end - line_start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line_start = lf == std::string_view::npos ? response_text.size() : lf + 1;

    constexpr std::string_view prefix = "* SEARCH ";
    if (line.size() <= 8 || !line.starts_with(prefix)) continue;
    const std::string_view rest = line.substr(prefix.size());
    // Pieces are separated by runs of Unicode white space.
    size_t pos = 0;
    size_t piece_start = 0;
    auto take = [&](size_t piece_end) {
      if (piece_end > piece_start) {
        const auto n = platform::parse_decimal(rest.substr(piece_start, piece_end - piece_start),
                                               std::numeric_limits<uint32_t>::max());
        if (n && *n > 0) {
          uids.push_back(static_cast<uint32_t>(*n));
        }
      }
    };
    while (pos < rest.size()) {
      const size_t at = pos;
      const char32_t c = platform::next_char(rest, pos);
      if (platform::is_unicode_space(c)) {
        take(at);
        piece_start = pos;
      }
    }
    take(rest.size());
  }
  return uids;
}

}  // namespace mail
