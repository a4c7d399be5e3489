#pragma once
// A small IMAP4rev1 client over implicit TLS for read-only use of one mailbox: one tagged command at a time, the
// whole response gathered up to its tagged completion line. It knows LOGIN, SELECT and LOGOUT itself; callers send
// every other command through `command` and read the answer with the parsers below.
//
// Layers: the transport is a platform::ByteStream (TLS in the program, memory in tests); ImapConn frames lines and
// {n} literals on top of it; imap_literal_size and parse_search_uids are pure parsers without any I/O.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/tls_stream.h"

namespace mail {

// One literal may hold at most 64 MiB.
inline constexpr uint64_t MAX_LITERAL_BYTES = 67'108'864;
// The literals of one response together may hold at most this much, however many there are: the commands sent
// here fetch one body per message, so the bound of one literal is enough for all of them.
inline constexpr uint64_t MAX_RESPONSE_LITERAL_BYTES = MAX_LITERAL_BYTES;
// The text of one response (literals not counted) may hold at most 8 MiB; so may a single line.
inline constexpr size_t MAX_RESPONSE_TEXT_BYTES = 8'388'608;
// A read that sees no data for this long fails.
inline constexpr std::chrono::seconds IMAP_RECEIVE_TIMEOUT{60};
// Size of the buffered reader under the framing.
inline constexpr size_t IMAP_READ_BUFFER_BYTES = 8'192;

// The result of one successful command.
struct ImapResponse {
  // Every logical line in arrival order, the tagged completion line last, each with its CR LF, as UTF-8 (invalid
  // sequences replaced by U+FFFD). A line that announced a literal is followed directly by the line read after the
  // literal's bytes; the literal itself is not here.
  std::string text;
  // The raw payloads of the response's literals, in arrival order.
  std::vector<std::string> literals;
};

class ImapConn {
 public:
  // Opens the TLS connection (60-second receive time-out) and checks the greeting. Errors: those of
  // platform::TlsStream::connect, of read_line, or "сервер не готов к работе: {greeting}".
  static Result<ImapConn> connect(std::string_view host, uint16_t port);

  // The part of connect after the handshake: takes an open stream and checks the greeting on it. The literals of
  // one response may hold `response_literal_bytes` together (the program keeps the default).
  static Result<ImapConn> start(std::unique_ptr<platform::ByteStream> stream,
                                uint64_t response_literal_bytes = MAX_RESPONSE_LITERAL_BYTES);

  ImapConn(ImapConn&&) noexcept = default;
  ImapConn& operator=(ImapConn&&) noexcept = default;
  ~ImapConn() = default;  // closes the stream; no IMAP command is sent

  // One raw line, its LF included. "сервер закрыл соединение" when the stream ends before any byte,
  // "ошибка чтения IMAP: {}" on a read error or time-out, "ответ IMAP слишком длинный" for a line over 8 MiB.
  Result<std::string> read_line();

  // Sends "A{:04} {cmd}\r\n" with the next tag and gathers the response. A tagged line without " OK" (any letter
  // case) fails with that line, trimmed; see the .cpp for the other texts. A command that fails before its tagged
  // line leaves the rest of its response unread, so the connection is spent: every later command fails at once,
  // without sending, with "соединение IMAP прервано: {that failure}". An untagged BYE (the server ends the session,
  // as it does when it shuts down) spends the connection too, once the response is read to its end; a command that
  // fails after it fails with the BYE line, trimmed.
  Result<ImapResponse> command(std::string_view cmd);

  // Whether a command failed before its tagged line, or the server said BYE, so that no further command can be sent.
  bool spent() const { return spent_.has_value(); }

  // Whether the last command got a reply of its own before the connection failed or the server said BYE: its
  // tagged line, or a byte of a literal. Untagged lines without a literal do not count (they may be about other
  // messages or the mailbox); nor does anything after a BYE.
  bool answered() const { return answered_; }

  Result<void> login(std::string_view user, std::string_view password);
  // Selects the mailbox; the value is its UIDVALIDITY, when the server gave one.
  Result<std::optional<uint32_t>> select(std::string_view mailbox);
  // Sends LOGOUT; its answer and any failure are ignored.
  void logout();

 private:
  ImapConn(std::unique_ptr<platform::ByteStream> stream, uint64_t response_literal_bytes);
  // Refills the empty buffer: false with `error` set on a read error, false with an empty error at the end.
  bool fill(std::string& error);
  Result<std::string> read_literal(uint64_t size);
  // One command and its response; `in_step` tells whether the response was read to its tagged line.
  Result<ImapResponse> exchange(std::string_view cmd, bool& in_step);

  std::unique_ptr<platform::ByteStream> stream_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint32_t tag_counter_ = 0;
  uint64_t response_literal_bytes_;
  // Set once a command failed before its tagged line, or a BYE came: the text of that failure, or the BYE line.
  std::optional<std::string> spent_;
  bool answered_ = false;
};

// Whether a quoted string can carry the text: it cannot hold CR, LF or NUL (a line break would end the command
// there and make the rest a command of its own).
bool imap_quotable(std::string_view value);

// An IMAP quoted string: backslashes doubled, double quotes escaped, the whole in double quotes. A text that is not
// imap_quotable fails with "строка для IMAP содержит перевод строки или нулевой символ" (the text is not shown: it
// may be a password).
Result<std::string> imap_quote(std::string_view value);

// The size a line announces with a literal at its end ("{12}" or "{+12}", trailing white space allowed), if any.
std::optional<uint64_t> imap_literal_size(std::string_view line);

// The UIDVALIDITY of a SELECT response: n of its first untagged line "* OK [UIDVALIDITY n]" (any letter case) with a
// number from 1 to 4294967295.
std::optional<uint32_t> parse_uid_validity(std::string_view response_text);

// The numbers of the "* SEARCH " lines of a response text from 1 to 4294967295 (0 is never a message's number), in
// the server's order, repeats kept.
std::vector<uint32_t> parse_search_uids(std::string_view response_text);

}  // namespace mail
