// The access check against a scripted IMAP peer, for replies no real server gives on demand, and its header lines.

#include "mail/check.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "support/scripted_tls_server.h"
#include "support/trusted_ca.h"

namespace {

using test_support::expect;
using test_support::ScriptedTlsServer;
using test_support::send;

// The line holds the number in brackets, then the date in ISO form keeping the sender's offset
// (-0000 becomes Z), the bare address, a dash and the decoded subject. A missing date leaves its
// slot empty, and a missing or empty address shows a dash. Only a missing subject gets the
// placeholder. Group syntax yields its member's address, and decoded control characters are
// escaped.
TEST(HeaderSummaryLine, FillsPlaceholdersForWhatIsMissing) {
  struct Case {
    const char* header;
    const char* line;
  } cases[] = {
      {"From: A <a@bank.example>\r\nSubject: =?UTF-8?B?0JLRi9C/0LjRgdC60LA=?=\r\n"
       "Date: Fri, 29 Mar 2024 07:08:09 -0000\r\n\r\n",
       "  • [4] 2024-03-29T07:08:09Z a@bank.example — Выписка\n"},
      {"From: Bank <b@bank.example>\r\nSubject: x\r\nDate: Sat, 30 Mar 2024 01:02:03 +0545\r\n\r\n",
       "  • [4] 2024-03-30T01:02:03+05:45 b@bank.example — x\n"},
      {"From: Bank <>\r\nSubject:\r\n\r\n", "  • [4]  — — \n"},
      {"From: list:;, Second <second@bank.example>\r\n\r\n", "  • [4]  second@bank.example — (без темы)\n"},
      {"From: team: First <first@bank.example>;\r\n\r\n", "  • [4]  first@bank.example — (без темы)\n"},
      {"", "  • [4]  — — (без темы)\n"},
      // A subject that decodes to a line break and a terminal escape stays within its line.
      {"From: <a@bank.example>\r\nSubject: =?UTF-8?B?0JAKDRtbMko=?=\r\n\r\n",
       "  • [4]  a@bank.example — А\\n\\r\\x1b[2J\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::header_summary_line(4, c.header), c.line) << c.header;
}

class CheckScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::trusted_test_ca();
    settings.host = "localhost";
    settings.user = "clerk";
    settings.password = "pw";
  }

  // The shared opening runs the greeting, LOGIN with the quoted user and password, LIST, SELECT of
  // INBOX, and SEARCH ALL finding three messages. The LIST reply mixes in an LSUB line and a
  // lowercase "list" line, yet the report counts 2 folders, so only uppercase LIST lines are
  // counted. The tags run from A0001, and later steps continue at A0005.
  std::vector<test_support::ScriptStep> opening() {
    return {
        send("* OK ready\r\n"),
        expect("A0001 LOGIN \"clerk\" \"pw\"\r\n"),
        send("A0001 OK Logged in\r\n"),
        expect("A0002 LIST \"\" \"*\"\r\n"),
        send("* LIST (\\HasNoChildren) \".\" INBOX\r\n* LSUB () \".\" Old\r\n* list () \".\" Lower\r\n"
             "* LIST (\\HasNoChildren) \".\" Sent\r\nA0002 OK List completed\r\n"),
        expect("A0003 SELECT \"INBOX\"\r\n"),
        send("A0003 OK Select completed\r\n"),
        expect("A0004 SEARCH ALL\r\n"),
        send("* SEARCH 1 2 3\r\nA0004 OK Search completed\r\n"),
    };
  }

  mail::Settings settings;
};

// Headers are fetched newest first: 3, 2, then 1. Message 3 gets a bare OK with no FETCH data, and
// message 1 gets an empty literal; both become placeholder lines. Message 2's literal length is
// computed by fmt, so it matches the bytes sent.
TEST_F(CheckScripted, ListsTheNewestFirstAndToleratesAHeaderWithoutLiteral) {
  const std::string header = "From: a@bank.example\r\nSubject: two\r\n\r\n";
  auto script = opening();
  for (auto step : {expect("A0005 FETCH 3 BODY.PEEK[HEADER]\r\n"), send("A0005 OK Fetch completed\r\n"),
                    expect("A0006 FETCH 2 BODY.PEEK[HEADER]\r\n"),
                    send(fmt::format("* 2 FETCH (BODY[HEADER] {{{}}}\r\n{})\r\nA0006 OK done\r\n", header.size(),
                                     header)),
                    expect("A0007 FETCH 1 BODY.PEEK[HEADER]\r\n"),
                    send("* 1 FETCH (BODY[HEADER] {0}\r\n)\r\nA0007 OK done\r\n"), expect("A0008 LOGOUT\r\n"),
                    send("A0008 OK bye\r\n")}) {
    script.push_back(step);
  }
  ScriptedTlsServer server(script);
  settings.port = server.port();
  auto report = mail::imap_check(settings);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, fmt::format("✔ Подключение установлено: localhost:{} (TLS)\n✔ Вход выполнен: clerk\n"
                                 "✔ Папок на сервере: 2\n✔ Папка «INBOX»: писем 3\nПоследние письма:\n"
                                 "  • [3]  — — (без темы)\n  • [2]  a@bank.example — two\n"
                                 "  • [1]  — — (без темы)\n",
                                 server.port()));
  // An empty result from finish() means the client followed the script through to LOGOUT and sent
  // nothing else.
  EXPECT_EQ(server.finish(), "");
}

// A BAD reply to the first header fetch ends the whole check, with that tagged line as the error,
// and the client sends nothing more.
TEST_F(CheckScripted, AFailedHeaderFetchFailsTheWholeCheck) {
  auto script = opening();
  script.push_back(expect("A0005 FETCH 3 BODY.PEEK[HEADER]\r\n"));
  script.push_back(send("A0005 BAD Error in IMAP command\r\n"));
  ScriptedTlsServer server(script);
  settings.port = server.port();
  auto report = mail::imap_check(settings);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "A0005 BAD Error in IMAP command");
  EXPECT_EQ(server.finish(), "") << "no LOGOUT after a failure";
}

}  // namespace
