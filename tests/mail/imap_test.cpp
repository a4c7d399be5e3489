/*
 * Tests the IMAP client at three levels. The first level is the pure parsers for quoting, literal
 * announcements, SEARCH results and UIDVALIDITY. The second is response framing over a
 * MemoryStream, where the server's bytes arrive in chunks the test chooses. The third is the whole
 * engine against a ScriptedTlsServer, which alternates send steps with expect steps that check
 * what the client wrote. Every connection first reads a greeting before the first command, which
 * is tagged A0001. The scripted tests close the connection by leaving a block scope before calling
 * server.finish(), whose empty result means the script ran as written.
 */
#include "mail/imap.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "support/certs.h"
#include "support/trusted_ca.h"
#include "support/scripted_tls_server.h"

namespace {

using namespace std::chrono_literals;
using mail::ImapConn;
using mail::MAX_LITERAL_BYTES;
using mail::MAX_RESPONSE_LITERAL_BYTES;
using mail::MAX_RESPONSE_TEXT_BYTES;
using test_support::expect;
using test_support::hangup;
using test_support::ScriptedTlsServer;
using test_support::send;

// ---------------------------------------------------------------------------------------------------------------
// Pure parsers

TEST(ImapQuote, EscapesBackslashesAndQuotesOnly) {
  // Each case pairs a raw value with the exact quoted form, outer double quotes included.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\\b\"c", "\"a\\\\b\\\"c\""},
      {"", "\"\""},
      {"INBOX", "\"INBOX\""},
      {"Входящие", "\"Входящие\""},
      {"\\\"", "\"\\\\\\\"\""},
      {"tab\tand\x7f stay", "\"tab\tand\x7f stay\""},
  };
  // The cases show that only backslash and double quote gain a backslash; a tab, a DEL byte and
  // Cyrillic letters pass through unchanged.
  for (const auto& c : cases) {
    auto quoted = mail::imap_quote(c.in);
    ASSERT_TRUE(quoted) << c.in << ": " << quoted.error();
    EXPECT_EQ(*quoted, c.out) << c.in;
  }
  // Worked size: the five bytes a, \, b, ", c gain one backslash before the backslash and one
  // before the quote, plus two outer quotes, so 5 + 2 + 2 = 9.
  EXPECT_EQ(mail::imap_quote("a\\b\"c")->size(), 9u);
}

// The exact error that both imap_quote and the login and select calls are expected to return for a
// value holding CR, LF or NUL.
const std::string kNotQuotable = "строка для IMAP содержит перевод строки или нулевой символ";

// A quoted string cannot carry CR, LF or NUL, so each input holds one of them: alone, at the end,
// or in the middle. The first input shows the risk, a line break followed by a second tagged
// command.
TEST(ImapQuote, RefusesWhatAQuotedStringCannotHold) {
  // The (pointer, length) and (count, char) constructors are used so that the NUL bytes stay
  // inside the strings instead of ending them.
  for (const std::string& in : {std::string("INBOX\r\nX1 EXPUNGE"), std::string("a\rb"), std::string("a\nb"),
                                std::string("a\0b", 3), std::string("\n"), std::string("end\r"),
                                std::string(1, '\0')}) {
    // imap_quotable and imap_quote must agree: every value the check refuses, the quoting function
    // refuses with kNotQuotable.
    EXPECT_FALSE(mail::imap_quotable(in)) << in;
    auto quoted = mail::imap_quote(in);
    ASSERT_FALSE(quoted) << in;
    EXPECT_EQ(quoted.error(), kNotQuotable);
  }
}

// A literal is read only when the line ends in {n} or {+n}, optionally followed by blanks or tabs,
// with n fitting in 64 bits. Worked bounds: 18446744073709551615 is 2^64 − 1 and is accepted,
// while one more overflows and gives nullopt. With {1}{2} only the last brace group counts, so the
// result is 2. Any other text after the closing brace disqualifies the line.
TEST(ImapLiteralSize, ReadsOnlyWellFormedAnnouncements) {
  struct Case {
    std::string line;
    // nullopt means the line announces no literal and is plain text.
    std::optional<uint64_t> size;
  } cases[] = {
      {"* 1 FETCH (BODY[] {12}\r\n", 12},
      {"* 1 FETCH (BODY[] {0}\r\n", 0},
      {"* 1 FETCH (BODY[] {+12}\r\n", 12},
      {"* 1 FETCH (BODY[] {12}  \t\r\n", 12},
      {"{18446744073709551615}", 18446744073709551615ull},
      {"{18446744073709551616}", std::nullopt},
      {"* 1 FETCH (BODY[] {}\r\n", std::nullopt},
      {"* 1 FETCH (BODY[] {+}\r\n", std::nullopt},
      {"* 1 FETCH (BODY[] {-1}\r\n", std::nullopt},
      {"* 1 FETCH (BODY[] {12+}\r\n", std::nullopt},
      {"* 1 FETCH (BODY[] {abc}\r\n", std::nullopt},
      {"* 1 FETCH (BODY[] {1 2}\r\n", std::nullopt},
      {"* 1 FETCH (BODY[] {12} x\r\n", std::nullopt},
      {"* OK }\r\n", std::nullopt},
      {"{1}{2}\r\n", 2},
  };
  // imap_literal_size takes the whole line, CRLF included when present.
  for (const auto& c : cases) EXPECT_EQ(mail::imap_literal_size(c.line), c.size) << c.line;
}

// Only lines that start with the upper-case "* SEARCH" contribute. Their numbers keep server order
// and repeats. A leading + is accepted, while a minus sign, words, 0 in any spelling and values
// above 4294967295 are skipped. Bare LF and end of text also end a line. Worked case: "4294967296
// 7" yields {7} because the first number needs 33 bits.
TEST(ParseSearchUids, TakesTheNumbersOfSearchLinesInServerOrder) {
  struct Case {
    std::string name, text;
    std::vector<uint32_t> uids;
  } cases[] = {
      {"order and repeats kept", "* SEARCH 3 1 2 2\r\nA0002 OK done\r\n", {3, 1, 2, 2}},
      {"bare line", "* SEARCH\r\nA0002 OK done\r\n", {}},
      {"bare line with a blank", "* SEARCH \r\nA0002 OK done\r\n", {}},
      {"lower case", "* search 1 2\r\nA0002 OK\r\n", {}},
      {"too big for 32 bits", "* SEARCH 4294967296 7\r\n", {7}},
      {"largest 32-bit value", "* SEARCH 4294967295\r\n", {4294967295u}},
      {"plus sign", "* SEARCH +5 -6 x 8\r\n", {5, 8}},
      {"runs of white space", "* SEARCH 1  \t 2\xC2\xA0" "3\r\n", {1, 2, 3}},
      {"several lines", "* SEARCH 1\r\n* 4 EXISTS\r\n* SEARCH 9\nA0003 OK\r\n", {1, 9}},
      {"no line end", "* SEARCH 10 11", {10, 11}},
      {"zero is no UID", "* SEARCH 0 5 00 +0\r\n", {5}},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::parse_search_uids(c.text), c.uids) << c.name;
}

// The value comes from the first untagged OK line, in any letter case, whose bracket holds
// UIDVALIDITY and a number from 1 to 4294967295. A line whose number does not parse is passed
// over, so the later line gives 5 in the "not a number" case. The tagged line and a bracket never
// closed give nullopt.
TEST(ParseUidValidity, TakesTheFirstUntaggedOkCode) {
  struct Case {
    std::string name, text;
    std::optional<uint32_t> value;
  } cases[] = {
      {"Dovecot", "* FLAGS (\\Seen)\r\n* 3 EXISTS\r\n* OK [UIDVALIDITY 1700000000] UIDs valid\r\nA0002 OK\r\n",
       1700000000u},
      {"any letter case", "* ok [uidvalidity 7] x\r\n", 7u},
      {"no text after the code", "* OK [UIDVALIDITY 9]\r\n", 9u},
      {"none", "* 3 EXISTS\r\nA0002 OK [READ-WRITE] done\r\n", std::nullopt},
      {"zero is no UIDVALIDITY", "* OK [UIDVALIDITY 0] x\r\n", std::nullopt},
      {"too big for 32 bits", "* OK [UIDVALIDITY 4294967296] x\r\n", std::nullopt},
      {"largest 32-bit value", "* OK [UIDVALIDITY 4294967295] x\r\n", 4294967295u},
      {"not a number", "* OK [UIDVALIDITY x] y\r\n* OK [UIDVALIDITY 5] z\r\n", 5u},
      {"no closing bracket", "* OK [UIDVALIDITY 5\r\n", std::nullopt},
      {"in the tagged line only", "A0002 OK [UIDVALIDITY 5] done\r\n", std::nullopt},
      {"the first one counts", "* OK [UIDVALIDITY 5] a\r\n* OK [UIDVALIDITY 6] b\r\n", 5u},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::parse_uid_validity(c.text), c.value) << c.name;
}

// ---------------------------------------------------------------------------------------------------------------
// Framing over a stream in memory: the server's bytes arrive in the chunks the test chooses.

class MemoryStream : public platform::ByteStream {
 public:
  // written points at a string owned by the test, which must outlive the stream; the deque holds
  // the server's bytes still to be delivered.
  MemoryStream(std::deque<std::string> chunks, std::string* written) : chunks_(std::move(chunks)), written_(written) {}

  // Each call hands out bytes from the front chunk only, never across chunks, so the chunk
  // boundaries the test picks become the read boundaries the client sees. Example: with a
  // 4096-byte buffer and a 10-byte front chunk, the call returns 10, and the next call starts on
  // the next chunk.
  Result<size_t> read_some(std::span<char> into) override {
    while (!chunks_.empty() && chunks_.front().empty()) chunks_.pop_front();
    if (chunks_.empty()) return size_t{0};
    std::string& front = chunks_.front();
    const size_t n = std::min(into.size(), front.size());
    std::copy_n(front.data(), n, into.data());
    // Removing the delivered prefix lets a chunk larger than the buffer be handed out over several
    // calls.
    front.erase(0, n);
    return n;
  }

  // Records every byte the client sends, so tests can compare the exact command line with its tag
  // and CRLF; writing never fails here.
  Result<void> write_all(std::string_view data) override {
    written_->append(data);
    return {};
  }

 private:
  std::deque<std::string> chunks_;
  std::string* written_;
};

// ImapConn::start reads the greeting before returning, so every chunk list in these tests begins
// with a greeting line such as kGreeting.
Result<ImapConn> over_memory(std::deque<std::string> chunks, std::string* written) {
  return ImapConn::start(std::make_unique<MemoryStream>(std::move(chunks), written));
}

// A greeting that the client accepts, since it begins with "* OK".
const std::string kGreeting = "* OK [CAPABILITY IMAP4rev1] ready\r\n";
// A response with two literals (one of them empty), a continuation line and untagged data around them.
const std::string kFetchReply =
    "* 1 FETCH (UID 7 BODY[] {12}\r\nhello\r\nworld)\r\n"
    "* 2 FETCH (UID 8 BODY[] {0}\r\n)\r\n"
    "* 3 EXISTS\r\n"
    "A0001 OK Fetch completed\r\n";

// After a literal, the client keeps the announcement line in text but not the literal's bytes, and
// appends the server's next line directly after it. Worked case: {12} covers "hello\r\nworld",
// which is 5 + 2 + 5 = 12 bytes, so that CRLF is literal content rather than a line end. The {0}
// literal still adds an empty string to literals.
void expect_fetch_reply(const Result<mail::ImapResponse>& r, const std::string& how) {
  ASSERT_TRUE(r) << how << ": " << r.error();
  EXPECT_EQ(r->text,
            "* 1 FETCH (UID 7 BODY[] {12}\r\n)\r\n"
            "* 2 FETCH (UID 8 BODY[] {0}\r\n)\r\n"
            "* 3 EXISTS\r\n"
            "A0001 OK Fetch completed\r\n")
      << how;
  EXPECT_EQ(r->literals, (std::vector<std::string>{"hello\r\nworld", ""})) << how;
}

// Every split point from 0 to the full length is tried, including both ends, where one of the two
// chunks is empty and MemoryStream skips it.
TEST(ImapFraming, SameResultWhereverTheBytesAreSplit) {
  const std::string all = kGreeting + kFetchReply;
  for (size_t cut = 0; cut <= all.size(); ++cut) {
    std::string written;
    auto conn = over_memory({all.substr(0, cut), all.substr(cut)}, &written);
    ASSERT_TRUE(conn) << conn.error();
    expect_fetch_reply(conn->command("UID FETCH 7:8 BODY.PEEK[]"), "cut at " + std::to_string(cut));
    // The first command carries tag A0001 and ends in CRLF, and nothing else is written.
    EXPECT_EQ(written, "A0001 UID FETCH 7:8 BODY.PEEK[]\r\n");
  }
}

// One chunk per byte makes every read return a single byte, so the greeting, the literal lengths
// and the line ends are each assembled across many reads.
TEST(ImapFraming, SameResultOneByteAtATime) {
  std::deque<std::string> bytes;
  for (char c : kGreeting + kFetchReply) bytes.emplace_back(1, c);
  std::string written;
  auto conn = over_memory(bytes, &written);
  ASSERT_TRUE(conn) << conn.error();
  expect_fetch_reply(conn->command("UID FETCH 7:8 BODY.PEEK[]"), "one byte at a time");
}

// The lone byte E9 in a response line becomes the UTF-8 replacement character EF BF BD in text,
// while the two literal bytes E9 FF are kept exactly as sent.
TEST(ImapFraming, InvalidUtf8InLinesIsReplacedButLiteralsStayRaw) {
  std::string written;
  auto conn = over_memory({kGreeting + "* OK caf\xE9\r\n* 1 FETCH (BODY[] {2}\r\n\xE9\xFF)\r\nA0001 OK\r\n"},
                          &written);
  ASSERT_TRUE(conn);
  auto r = conn->command("NOOP");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "* OK caf\xEF\xBF\xBD\r\n* 1 FETCH (BODY[] {2}\r\n)\r\nA0001 OK\r\n");
  EXPECT_EQ(r->literals, std::vector<std::string>{"\xE9\xFF"});
}

// read_line returns trailing bytes that lack a line end as a final line, and only the following
// call reports the close.
TEST(ImapFraming, ReadLineGivesTheLastBytesBeforeTheEndAndThenReportsTheClose) {
  std::string written;
  auto conn = over_memory({kGreeting + "* partial"}, &written);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->read_line(), "* partial");
  auto end = conn->read_line();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), "сервер закрыл соединение");
}

// For each of CR, LF and NUL, placed in the user name, the password or the mailbox, the call fails
// with kNotQuotable. written stays empty, so not even part of a tagged line reaches the server.
TEST(ImapFraming, LoginAndSelectSendNothingForAValueWithALineBreakOrNul) {
  for (const std::string& bad : {std::string("\r"), std::string("\n"), std::string(1, '\0')}) {
    struct Case {
      const char* name;
      std::function<Result<void>(ImapConn&)> call;
    } cases[] = {
        {"login", [&](ImapConn& c) { return c.login("clerk" + bad + "X1 EXPUNGE", "pw"); }},
        {"password", [&](ImapConn& c) { return c.login("clerk", "pw" + bad + "X1 EXPUNGE"); }},
        {"mailbox",
         [&](ImapConn& c) -> Result<void> {
           // select returns the mailbox's UIDVALIDITY, so this lambda discards the value to fit
           // the common Result<void> signature.
           auto selected = c.select("INBOX" + bad + "X1 EXPUNGE");
           if (!selected) return fail(std::move(selected.error()));
           return {};
         }},
    };
    for (const auto& c : cases) {
      std::string written;
      auto conn = over_memory({kGreeting}, &written);
      ASSERT_TRUE(conn) << conn.error();
      auto r = c.call(*conn);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), kNotQuotable) << c.name;
      EXPECT_EQ(written, "") << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The engine against a scripted TLS server.

class ImapScripted : public ::testing::Test {
 protected:
  void SetUp() override { test_support::trusted_test_ca(); }

  // Connects through ImapConn::connect (60-second time-out).
  static Result<ImapConn> dial(const ScriptedTlsServer& server) { return ImapConn::connect("localhost", server.port()); }

  // Connects with a short receive time-out, for scripts in which the server goes quiet; optionally with another
  // bound for the literals of one response.
  static Result<ImapConn> dial_impatient(const ScriptedTlsServer& server,
                                         uint64_t response_literal_bytes = mail::MAX_RESPONSE_LITERAL_BYTES) {
    // This is the short time-out from the comment above, so a script that goes quiet fails within
    // half a second.
    auto tls = platform::TlsStream::connect("localhost", server.port(), 500ms);
    if (!tls) return fail(tls.error());
    // The bound on the literals of one response is passed on to start; by default it is
    // MAX_RESPONSE_LITERAL_BYTES.
    return ImapConn::start(std::make_unique<platform::TlsStream>(std::move(*tls)), response_literal_bytes);
  }
};

// Only a greeting that begins with "* OK" in upper case is accepted; PREAUTH, BYE and lower case
// are refused. The error quotes the line without its CRLF, and the two-blank line shows as nothing
// after the colon. An empty finish() confirms that the client wrote nothing after refusing.
TEST_F(ImapScripted, GreetingMustBeginWithStarOk) {
  struct Case {
    std::string greeting, error;
  } cases[] = {
      {"* PREAUTH ready\r\n", "сервер не готов к работе: * PREAUTH ready"},
      {"* BYE too busy\r\n", "сервер не готов к работе: * BYE too busy"},
      {"* ok ready\r\n", "сервер не готов к работе: * ok ready"},
      {"  \r\n", "сервер не готов к работе: "},
  };
  for (const auto& c : cases) {
    ScriptedTlsServer server({send(c.greeting)});
    auto conn = dial(server);
    ASSERT_FALSE(conn) << c.greeting;
    EXPECT_EQ(conn.error(), c.error);
    EXPECT_EQ(server.finish(), "");
  }
}

// A close before any greeting line gives the same close message that read_line uses.
TEST_F(ImapScripted, ServerThatHangsUpBeforeTheGreeting) {
  ScriptedTlsServer server({hangup()});
  auto conn = dial(server);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "сервер закрыл соединение");
}

// Tags count up across commands on one connection, from A0001 through A0003. The password p\w"d
// goes out as "p\\w\"d". select returns the number from the untagged [UIDVALIDITY …] line rather
// than from the tagged line. logout runs before the block ends, so finish() sees the full
// exchange.
TEST_F(ImapScripted, LoginSelectLogoutSendQuotedArgumentsWithSuccessiveTags) {
  ScriptedTlsServer server({
      send("* OK ready\r\n"),
      expect("A0001 LOGIN \"clerk\" \"p\\\\w\\\"d\"\r\n"),
      send("A0001 OK Logged in\r\n"),
      expect("A0002 SELECT \"Входящие\"\r\n"),
      send("* 3 EXISTS\r\n* OK [UIDVALIDITY 1700000001] UIDs valid\r\nA0002 OK [READ-WRITE] done\r\n"),
      expect("A0003 LOGOUT\r\n"),
      send("* BYE\r\nA0003 OK bye\r\n"),
  });
  {
    auto conn = dial(server);
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->login("clerk", "p\\w\"d"));
    auto selected = conn->select("Входящие");
    ASSERT_TRUE(selected) << selected.error();
    EXPECT_EQ(*selected, 1700000001u) << "the mailbox's UIDVALIDITY";
    conn->logout();
  }
  EXPECT_EQ(server.finish(), "");
}

// The untagged line before the refusal is ignored; the error is the tagged line without its CRLF.
TEST_F(ImapScripted, RefusedLoginIsTheServersTaggedLine) {
  ScriptedTlsServer server({
      send("* OK ready\r\n"),
      expect("A0001 LOGIN \"clerk\" \"wrong\"\r\n"),
      send("* OK still here\r\nA0001 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"),
  });
  {
    auto conn = dial(server);
    ASSERT_TRUE(conn);
    auto login = conn->login("clerk", "wrong");
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error(), "A0001 NO [AUTHENTICATIONFAILED] Authentication failed.");
  }
  EXPECT_EQ(server.finish(), "");
}

// A failed command's error is its tagged line minus the final CRLF, which is what substr(0, size −
// 2) strips. A successful command's text holds the untagged line plus the tagged line with its
// CRLF.
TEST_F(ImapScripted, TaggedLineVerdicts) {
  struct Case {
    std::string tagged;
    bool ok;
  } cases[] = {
      {"A0001 OK done\r\n", true},
      {"A0001 ok done\r\n", true},
      {"A0001 Ok\r\n", true},
      {"A0001 BAD Error in IMAP command\r\n", false},
      {"A0001 NO [NONEXISTENT] Mailbox doesn't exist\r\n", false},
      {"A0001 NO but the text says OK later\r\n", true},  // " OK" anywhere on the tagged line counts
  };
  for (const auto& c : cases) {
    // Each case gets a fresh server and connection, so every one of them uses tag A0001.
    ScriptedTlsServer server({send("* OK ready\r\n"), expect("A0001 NOOP\r\n"), send("* 1 RECENT\r\n" + c.tagged)});
    {
      auto conn = dial(server);
      ASSERT_TRUE(conn);
      auto r = conn->command("NOOP");
      EXPECT_EQ(r.has_value(), c.ok) << c.tagged;
      if (r) {
        EXPECT_EQ(r->text, "* 1 RECENT\r\n" + c.tagged);
      } else {
        EXPECT_EQ(r.error(), c.tagged.substr(0, c.tagged.size() - 2));
      }
    }
    EXPECT_EQ(server.finish(), "");
  }
}

// The server's line in our text is one short line with its control characters shown, however the server wrote it.
TEST_F(ImapScripted, TheServersLineIsQuotedAsAPeerExcerpt) {
  {
    // The escape byte and the bell are shown as \x1b and \x07, and the stray CR before CRLF is
    // dropped from the excerpt.
    ScriptedTlsServer server({send("* BYE \x1b]0;title\x07 busy\r\r\n")});
    auto conn = dial(server);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), "сервер не готов к работе: * BYE \\x1b]0;title\\x07 busy");
    EXPECT_EQ(server.finish(), "");
  }
  {
    // A 100,000-byte refusal is cut to a 500-byte excerpt plus "…".
    ScriptedTlsServer server({send("* OK ready\r\n"), expect("A0001 NOOP\r\n"),
                              send("A0001 NO \x1b[2J" + std::string(100000, 'n') + "\r\n")});
    {
      auto conn = dial(server);
      ASSERT_TRUE(conn);
      auto r = conn->command("NOOP");
      ASSERT_FALSE(r);
      // Worked length: "A0001 NO " is 9 bytes, the shown escape \x1b is 4 and "[2J" is 3, so 16
      // bytes leave room for 484 n's.
      EXPECT_EQ(r.error(), "A0001 NO \\x1b[2J" + std::string(500 - 16, 'n') + "…");
    }
    EXPECT_EQ(server.finish(), "");
  }
}

// Tags are zero-padded to four digits, from A0001 to A9999, and widen rather than wrap at the
// ten-thousandth command. The script alternates 10,000 expect steps with 10,000 replies after the
// greeting.
TEST_F(ImapScripted, TheTenThousandthCommandIsTaggedA10000) {
  std::vector<test_support::ScriptStep> script = {send("* OK ready\r\n")};
  for (int i = 1; i <= 10000; ++i) {
    const std::string tag = i < 10000 ? fmt::format("A{:04}", i) : "A10000";
    script.push_back(expect(tag + " NOOP\r\n"));
    script.push_back(send(tag + " OK\r\n"));
  }
  // Confirms that the format used to build the expected tags gives the padded form the client
  // sends.
  ASSERT_EQ(fmt::format("A{:04}", 1), "A0001");
  ScriptedTlsServer server(std::move(script));
  {
    auto conn = dial(server);
    ASSERT_TRUE(conn);
    for (int i = 1; i <= 10000; ++i) ASSERT_TRUE(conn->command("NOOP")) << i;
  }
  EXPECT_EQ(server.finish(), "");
}

// The "line after a literal" case shows that after the two bytes "ab", the remainder " {3}\r\n" is
// taken as a continuation line and is not read as a new announcement. That is why "* OK" arrives
// as an ordinary line and only one literal is collected.
TEST_F(ImapScripted, LiteralAnnouncements) {
  struct Case {
    std::string name, reply, text;
    std::vector<std::string> literals;
  } cases[] = {
      {"empty literal, next line appended", "* 1 FETCH (BODY[] {0}\r\n)\r\n", "* 1 FETCH (BODY[] {0}\r\n)\r\n", {""}},
      {"{} is plain text", "* OK {}\r\n", "* OK {}\r\n", {}},
      {"{+12} is a literal", "* 1 FETCH (BODY[] {+12}\r\n0123456789AB)\r\n", "* 1 FETCH (BODY[] {+12}\r\n)\r\n",
       {"0123456789AB"}},
      {"{12+} is plain text", "* OK {12+}\r\n", "* OK {12+}\r\n", {}},
      {"the line after a literal is not a further announcement", "* 1 FETCH (X {2}\r\nab {3}\r\n* OK\r\n",
       "* 1 FETCH (X {2}\r\n {3}\r\n* OK\r\n", {"ab"}},
  };
  for (const auto& c : cases) {
    ScriptedTlsServer server({send("* OK ready\r\n"), expect("A0001 FETCH\r\n"), send(c.reply + "A0001 OK\r\n")});
    {
      auto conn = dial(server);
      ASSERT_TRUE(conn);
      auto r = conn->command("FETCH");
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->text, c.text + "A0001 OK\r\n") << c.name;
      EXPECT_EQ(r->literals, c.literals) << c.name;
    }
    EXPECT_EQ(server.finish(), "") << c.name;
  }
}

// 67108864 is 64 MiB, the size of MAX_LITERAL_BYTES, which the literal must reach exactly. The '<'
// and '>' markers prove that neither end was lost or shifted, and the x fill checks the middle.
TEST_F(ImapScripted, ALiteralOfExactly64MiBIsAccepted) {
  const std::string head = "* 1 FETCH (UID 1 BODY[] {67108864}\r\n";
  std::string reply = head;
  // Reserving once avoids regrowing a string of more than 64 MiB while it is built.
  reply.reserve(head.size() + MAX_LITERAL_BYTES + 16);
  reply += '<';
  reply.append(MAX_LITERAL_BYTES - 2, 'x');
  reply += ">)\r\nA0001 OK\r\n";
  ScriptedTlsServer server(
      {send("* OK ready\r\n"), expect("A0001 UID FETCH 1 BODY.PEEK[]\r\n"), send(std::move(reply))});
  {
    auto conn = dial(server);
    ASSERT_TRUE(conn);
    auto r = conn->command("UID FETCH 1 BODY.PEEK[]");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->literals.size(), 1u);
    const std::string& literal = r->literals[0];
    ASSERT_EQ(literal.size(), MAX_LITERAL_BYTES);
    EXPECT_EQ(literal.front(), '<');
    EXPECT_EQ(literal.back(), '>');
    // The first byte after position 0 that is not 'x' must be the closing '>', at index
    // MAX_LITERAL_BYTES − 1.
    EXPECT_EQ(literal.find_first_not_of('x', 1), MAX_LITERAL_BYTES - 1);
    EXPECT_EQ(r->text, head + ")\r\nA0001 OK\r\n");
  }
  EXPECT_EQ(server.finish(), "");
}

// dial_impatient matters here. Had the client tried to read the 67108865 announced bytes, it would
// have failed with the time-out error instead of the size error checked below.
TEST_F(ImapScripted, ALiteralOneByteOver64MiBFailsBeforeAnyOfItsBytesIsRead) {
  // The server announces the literal and then sends nothing: a client that tried to read it would time out.
  ScriptedTlsServer server({send("* OK ready\r\n"), expect("A0001 UID FETCH 1 BODY.PEEK[]\r\n"),
                            send("* 1 FETCH (UID 1 BODY[] {67108865}\r\n")});
  {
    auto conn = dial_impatient(server);
    ASSERT_TRUE(conn);
    auto r = conn->command("UID FETCH 1 BODY.PEEK[]");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "слишком большой ответ сервера: 67108865 байт");
  }
  EXPECT_EQ(server.finish(), "");
}

// Three literals of 3 MiB each make 9 MiB, which is above the 8 MiB text limit but below the 64
// MiB shared literal bound. The command succeeds only if literal bytes are left out of the text
// count.
TEST_F(ImapScripted, LiteralsDoNotCountTowardsTheTextLimit) {
  const std::string block(3 * 1024 * 1024, 'z');
  std::string reply;
  // In fmt, {{ and }} produce literal braces, so each line announces {3145728}.
  for (int i = 1; i <= 3; ++i) reply += fmt::format("* {} FETCH (BODY[] {{{}}}\r\n{})\r\n", i, block.size(), block);
  ScriptedTlsServer server({send("* OK ready\r\n"), expect("A0001 FETCH 1:3 BODY.PEEK[]\r\n"),
                            send(reply + "A0001 OK\r\n")});
  {
    auto conn = dial(server);
    ASSERT_TRUE(conn);
    auto r = conn->command("FETCH 1:3 BODY.PEEK[]");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->literals.size(), 3u);
  }
  EXPECT_EQ(server.finish(), "");
}

// Sixty FETCH lines of 64 MiB literals each would fill the memory: the literals of one response are bounded
// together, and the command fails before any byte of the literal that passes the bound is read (the server then
// goes quiet, so a client that waited for those bytes would fail with the time-out instead).
TEST_F(ImapScripted, TheLiteralsOfOneResponseAreBoundedTogether) {
  // Builds count FETCH lines, each announcing a literal of bytes 'x' characters and then carrying
  // them.
  const auto fetch_lines = [](int count, size_t bytes) {
    std::string lines;
    for (int i = 1; i <= count; ++i) {
      lines += fmt::format("* {} FETCH (BODY[] {{{}}}\r\n{})\r\n", i, bytes, std::string(bytes, 'x'));
    }
    return lines;
  };
  const std::string over_1000 = "слишком большой ответ сервера: литералы вместе больше 1000 байт";
  struct Case {
    const char* what;
    uint64_t bound;
    std::string reply;
    // Worked totals against a bound of 1000: 10 × 100 = 1000 passes, and 9 × 100 + 101 = 1001
    // fails. With sixty literals the bound is crossed at the eleventh, where 1100 > 1000. In the
    // last case, 1 + 67108864 exceeds the 64 MiB program bound.
    std::string error;  // empty: the command succeeds with ten literals
  } cases[] = {
      {"ten literals exactly at the bound", 1000, fetch_lines(10, 100) + "A0001 OK\r\n", ""},
      {"one byte over in the last", 1000, fetch_lines(9, 100) + "* 10 FETCH (BODY[] {101}\r\n", over_1000},
      {"sixty literals, each far below the bound", 1000, fetch_lines(60, 100) + "A0001 OK\r\n", over_1000},
      {"the program's bound: one byte, then 64 MiB", MAX_RESPONSE_LITERAL_BYTES,
       "* 1 FETCH (BODY[] {1}\r\nx)\r\n* 2 FETCH (BODY[] {67108864}\r\n",
       "слишком большой ответ сервера: литералы вместе больше 67108864 байт"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedTlsServer server({send("* OK ready\r\n"), expect("A0001 FETCH 1:* BODY.PEEK[]\r\n"), send(c.reply)});
    {
      // Each case passes its own bound to start; the last case passes the program's default
      // explicitly.
      auto conn = dial_impatient(server, c.bound);
      ASSERT_TRUE(conn) << conn.error();
      auto r = conn->command("FETCH 1:* BODY.PEEK[]");
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->literals, std::vector<std::string>(10, std::string(100, 'x')));
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
      }
    }
    // After a failure the server's script is left unfinished, so its deviations are checked only
    // when the command succeeded.
    const std::string deviations = server.finish();
    if (c.error.empty()) {
      EXPECT_EQ(deviations, "");
    }
  }
}

// A command that fails halfway through its response leaves the rest unread: the connection is spent, and the next
// command fails at once instead of reading that rest as its own answer. A refusal in the tagged line leaves the
// connection in step.
TEST_F(ImapScripted, AResponseThatFailsHalfwaySpendsTheConnection) {
  // The bound of 100 makes the announced 101-byte literal fail the second command. The script ends
  // after A0002, so an empty finish() proves that the later commands were never written.
  ScriptedTlsServer server({send("* OK ready\r\n"), expect("A0001 NOOP\r\n"), send("A0001 NO not now\r\n"),
                            expect("A0002 UID FETCH 1 BODY.PEEK[]\r\n"),
                            send("* 1 FETCH (BODY[] {101}\r\n" + std::string(101, 'x') + ")\r\nA0002 OK\r\n")});
  {
    auto conn = dial_impatient(server, 100);
    ASSERT_TRUE(conn) << conn.error();
    auto refused = conn->command("NOOP");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "A0001 NO not now");
    // A refusal in the tagged line ends the response cleanly, so the connection is not spent.
    EXPECT_FALSE(conn->spent());
    const std::string over = "слишком большой ответ сервера: литералы вместе больше 100 байт";
    auto fetched = conn->command("UID FETCH 1 BODY.PEEK[]");
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), over);
    EXPECT_TRUE(conn->spent());
    for (const char* next : {"UID FETCH 2 BODY.PEEK[]", "LOGOUT"}) {
      auto r = conn->command(next);
      ASSERT_FALSE(r) << next;
      // Each later command fails at once, with the error that spent the connection behind a fixed
      // prefix.
      EXPECT_EQ(r.error(), "соединение IMAP прервано: " + over);
    }
  }
  EXPECT_EQ(server.finish(), "");
}

// A BYE ends the session: the response is read to its end, then the connection is spent. Whether a command got a
// reply of its own: its tagged line, or a byte of a literal, before the connection failed and before any BYE.
TEST_F(ImapScripted, ByeSpendsTheConnectionAndTheReplyOfItsOwnIsTold) {
  // answered tells whether the command got a reply of its own before the failure or BYE; spent
  // tells whether later commands are refused.
  struct Case {
    const char* name;
    std::string reply;
    bool close;         // the server closes the connection after the reply
    std::string error;  // empty: the command succeeds
    bool answered;
    bool spent;
  } cases[] = {
      {"a tagged OK", "* 1 EXISTS\r\nA0001 OK\r\n", false, "", true, false},
      {"a tagged NO", "A0001 NO not now\r\n", false, "A0001 NO not now", true, false},
      {"only a line about the mailbox, then the close", "* 1 EXISTS\r\n", true, "сервер закрыл соединение", false,
       true},
      {"nothing, then the close", "", true, "сервер закрыл соединение", false, true},
      {"a literal announced, then the close", "* 1 FETCH (BODY[] {5}\r\n", true,
       "ошибка чтения литерала: сервер закрыл соединение", false, true},
      {"a byte of a literal, then the close", "* 1 FETCH (BODY[] {5}\r\n1", true,
       "ошибка чтения литерала: сервер закрыл соединение", true, true},
      {"BYE and a tagged NO", "* BYE shutting down\r\nA0001 NO shutting down\r\n", false, "* BYE shutting down",
       false, true},
      {"bye in lower case, then the close", "* bye\r\n", true, "* bye", false, true},
      {"BYE and a tagged OK", "* BYE shutting down\r\nA0001 OK\r\n", false, "", false, true},
      {"a literal, then BYE and a tagged NO", "* 1 FETCH (BODY[] {5}\r\n12345)\r\n* BYE shutting down\r\nA0001 NO\r\n",
       false, "* BYE shutting down", true, true},
      {"a literal, then BYE and a tagged OK", "* 1 FETCH (BODY[] {5}\r\n12345)\r\n* BYE shutting down\r\nA0001 OK\r\n",
       false, "", true, true},
      {"a word that begins with BYE is no BYE", "* BYEBYE\r\nA0001 OK\r\n", false, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A second NOOP is scripted only when the connection stays usable. In every other case the
    // empty finish() proves that the second command sent nothing.
    std::vector<test_support::ScriptStep> script = {send("* OK ready\r\n"), expect("A0001 NOOP\r\n")};
    if (!c.reply.empty()) script.push_back(send(c.reply));
    if (c.close) script.push_back(hangup());
    if (!c.close && !c.spent) {
      script.push_back(expect("A0002 NOOP\r\n"));
      script.push_back(send("A0002 OK\r\n"));
    }
    ScriptedTlsServer server(std::move(script));
    {
      auto conn = dial(server);
      ASSERT_TRUE(conn) << conn.error();
      auto r = conn->command("NOOP");
      // A success is compared as the empty string, the value Case::error uses for success.
      EXPECT_EQ(r ? "" : r.error(), c.error);
      EXPECT_EQ(conn->answered(), c.answered);
      EXPECT_EQ(conn->spent(), c.spent);
      // A spent connection sends nothing more; the next command has no reply of its own.
      auto next = conn->command("NOOP");
      // The second NOOP succeeds, and counts as answered, exactly when the first left the
      // connection unspent.
      EXPECT_EQ(next.has_value(), !c.spent);
      EXPECT_EQ(conn->answered(), !c.spent);
      if (c.spent) {
        // Where the first command succeeded despite a BYE, the reason stored for the spent
        // connection is the BYE line itself.
        EXPECT_EQ(next.error(), "соединение IMAP прервано: " + (c.error.empty() ? "* BYE shutting down" : c.error));
      }
    }
    EXPECT_EQ(server.finish(), "");
  }
}

// The tagged line is not counted toward the limit. The second script adds the 3-byte line "*\r\n"
// after exactly 8 MiB, which crosses it.
TEST_F(ImapScripted, UntaggedTextIsLimitedTo8MiB) {
  // 8,192 lines of 1,024 bytes are exactly the limit; one short line more is over it.
  std::string line = "* " + std::string(1020, 'a') + "\r\n";
  // Worked size: "* " is 2 bytes, plus 1020 a's, plus CRLF is 2, giving 1024.
  ASSERT_EQ(line.size(), 1024u);
  std::string at_limit;
  for (int i = 0; i < 8192; ++i) at_limit += line;
  // 8192 × 1024 = 8388608, which is the value of MAX_RESPONSE_TEXT_BYTES.
  ASSERT_EQ(at_limit.size(), MAX_RESPONSE_TEXT_BYTES);

  {
    const std::string tagged = "A0001 OK the tagged line is never counted\r\n";
    ScriptedTlsServer server({send("* OK ready\r\n"), expect("A0001 LIST \"\" \"*\"\r\n"), send(at_limit + tagged)});
    {
      auto conn = dial(server);
      ASSERT_TRUE(conn);
      auto r = conn->command("LIST \"\" \"*\"");
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->text.size(), MAX_RESPONSE_TEXT_BYTES + tagged.size());
    }
    EXPECT_EQ(server.finish(), "");
  }
  {
    ScriptedTlsServer server({send("* OK ready\r\n"), expect("A0001 LIST \"\" \"*\"\r\n"),
                              send(at_limit + "*\r\nA0001 OK\r\n")});
    {
      auto conn = dial(server);
      ASSERT_TRUE(conn);
      auto r = conn->command("LIST \"\" \"*\"");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "ответ IMAP слишком длинный");
    }
    // The script's result is not checked here, because the client gives up partway through the
    // response.
    server.finish();
  }
}

// Two bytes more than the limit arrive with no line end. The short time-out means that a client
// still waiting for CRLF would fail with the time-out error instead of the length error.
TEST_F(ImapScripted, ALineThatNeverEndsIsCutOffAt8MiB) {
  // More than the limit without a line end, then the server waits: the client must give up without waiting.
  ScriptedTlsServer server({send("* OK ready\r\n"), expect("A0001 NOOP\r\n"),
                            send("* " + std::string(MAX_RESPONSE_TEXT_BYTES, 'a'))});
  {
    auto conn = dial_impatient(server);
    ASSERT_TRUE(conn);
    auto r = conn->command("NOOP");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ответ IMAP слишком длинный");
  }
  server.finish();
}

// The read error carries the system's text for the time-out after the fixed prefix.
TEST_F(ImapScripted, AQuietServerFailsThePendingReadWithTheTimeOut) {
  ScriptedTlsServer server({send("* OK ready\r\n"), expect("A0001 NOOP\r\n"), send("* 1 EXISTS\r\n")});
  {
    auto conn = dial_impatient(server);
    ASSERT_TRUE(conn);
    auto r = conn->command("NOOP");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ошибка чтения IMAP: Connection timed out");
  }
  EXPECT_EQ(server.finish(), "");
}

// The three cases are a close after a complete untagged line, a close after 5 of 10 literal bytes,
// and a close after a complete 5-byte literal. Only the middle case reports a literal error; in
// the third the close is met while reading the next line.
TEST_F(ImapScripted, ServerHangsUpMidResponseOrMidLiteral) {
  struct Case {
    std::string reply, error;
  } cases[] = {
      {"* 1 EXISTS\r\n", "сервер закрыл соединение"},
      {"* 1 FETCH (BODY[] {10}\r\n12345", "ошибка чтения литерала: сервер закрыл соединение"},
      {"* 1 FETCH (BODY[] {5}\r\n12345", "сервер закрыл соединение"},
  };
  for (const auto& c : cases) {
    ScriptedTlsServer server({send("* OK ready\r\n"), expect("A0001 NOOP\r\n"), send(c.reply), hangup()});
    auto conn = dial(server);
    ASSERT_TRUE(conn);
    auto r = conn->command("NOOP");
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error(), c.error) << c.reply;
  }
}

// The unterminated "A0001 OK" is taken as the final line before the close, and it still completes
// the command.
TEST_F(ImapScripted, ATaggedLineCutOffByTheCloseStillCompletesTheCommand) {
  ScriptedTlsServer server({send("* OK ready\r\n"), expect("A0001 NOOP\r\n"), send("A0001 OK"), hangup()});
  auto conn = dial(server);
  ASSERT_TRUE(conn);
  auto r = conn->command("NOOP");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "A0001 OK");
}

// finish() waits for the server to hang up before the command is sent.
TEST_F(ImapScripted, SendingToAServerThatHasGoneFailsTheCommand) {
  ScriptedTlsServer server({send("* OK ready\r\n"), hangup()});
  auto conn = dial(server);
  ASSERT_TRUE(conn);
  server.finish();
  // The first write may still land in the socket buffer; then the read sees the close.
  auto r = conn->command("NOOP");
  ASSERT_FALSE(r);
  // Whether the write or the following read notices the close depends on timing, so any of three
  // error forms is accepted.
  EXPECT_TRUE(r.error() == "сервер закрыл соединение" || r.error().starts_with("ошибка отправки IMAP: ") ||
              r.error().starts_with("ошибка чтения IMAP: "))
      << r.error();
  conn->logout();  // ignores the failure
}

}  // namespace
