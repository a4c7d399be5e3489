// Which messages a run selects, and runs against a scripted IMAP peer for what no real server does on demand
// (a failed FETCH, a FETCH without content, UIDs out of order, a connection that breaks mid-run).

#include "mail/collect.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "support/bank_mail.h"
#include "support/scripted_tls_server.h"
#include "support/temp_dir.h"
#include "support/trusted_ca.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using test_support::expect;
using test_support::hangup;
using test_support::ScriptedTlsServer;
using test_support::send;

std::vector<uint32_t> range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> v(last - first + 1);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(UidsAfter, KeepsTheGreaterOnesInListOrderWithRepeats) {
  const std::vector<uint32_t> uids = {5, 9, 2, 9, 7, 4294967295u};
  EXPECT_THAT(mail::uids_after(uids, 5), ElementsAre(9, 9, 7, 4294967295u));
  EXPECT_THAT(mail::uids_after(uids, 4294967295u), IsEmpty());
  EXPECT_THAT(mail::uids_after({}, 0), IsEmpty());
}

TEST(SelectMessages, ChoosesByModeLimitAndCap) {
  std::vector<uint32_t> unsorted = range(2, 260);
  unsorted.insert(unsorted.begin(), 300);
  struct Case {
    const char* name;
    std::vector<uint32_t> uids;
    std::optional<uint32_t> checkpoint;
    bool reread_all;
    uint64_t limit;
    bool new_mode;
    std::vector<uint32_t> selected;
    std::optional<uint32_t> checkpoint_at_most;
  } cases[] = {
      {"never collected: the last `limit`", range(1, 57), std::nullopt, false, 20, false, range(38, 57), {}},
      {"re-read all with fewer than limit", range(1, 5), 3, true, 20, false, range(1, 5), {}},
      {"new mode", range(1, 10), 7, false, 20, true, {8, 9, 10}, {}},
      {"new mode ignores the limit", range(1, 60), 0, false, 20, true, range(1, 60), {}},
      {"new mode, nothing new", range(1, 10), 10, false, 20, true, {}, {}},
      {"exactly 200 new: no cap", range(1, 250), 50, false, 20, true, range(51, 250), {}},
      {"250 new: the first 200, the rest next time", range(1, 300), 50, false, 20, true, range(51, 250), 250},
      {"last mode is capped too", range(1, 500), std::nullopt, false, 1000, false, range(1, 200), 200},
      {"left out in no order: the checkpoint stays below them all", unsorted, 1, false, 20, true,
       std::vector<uint32_t>(unsorted.begin(), unsorted.begin() + 200), 200},
      {"limit 0 selects nothing", range(1, 5), std::nullopt, false, 0, false, {}, {}},
      {"server order kept", {9, 3, 7, 1}, 2, false, 20, true, {9, 3, 7}, {}},
      {"empty mailbox", {}, std::nullopt, false, 20, false, {}, {}},
  };
  for (const auto& c : cases) {
    const mail::Selection s = mail::select_messages(c.uids, c.checkpoint, c.reread_all, c.limit);
    EXPECT_EQ(s.new_mode, c.new_mode) << c.name;
    EXPECT_EQ(s.uids, c.selected) << c.name;
    EXPECT_EQ(s.checkpoint_at_most, c.checkpoint_at_most) << c.name;
  }
}

// A message without attachments or links: it saves nothing and fails nothing.
const std::string PLAIN = test_support::build_message({.subject = "Новости банка", .text = "Добрый день."});

std::string fetch_reply(const std::string& tag, uint32_t uid, const std::string& message) {
  return fmt::format("* 1 FETCH (UID {} BODY[] {{{}}}\r\n{})\r\n{} OK Fetch completed\r\n", uid, message.size(),
                     message, tag);
}

class CollectScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::trusted_test_ca();
    settings.host = "localhost";
    settings.user = "clerk";
    settings.password = "pw";
  }

  // Greeting, login, select and search of "* SEARCH {uids}", then the steps given.
  std::vector<test_support::ScriptStep> script(const std::string& uids,
                                                  std::vector<test_support::ScriptStep> rest) {
    std::vector<test_support::ScriptStep> steps = {
        send("* OK ready\r\n"),
        expect("A0001 LOGIN \"clerk\" \"pw\"\r\n"),
        send("A0001 OK Logged in\r\n"),
        expect("A0002 SELECT \"INBOX\"\r\n"),
        send("* 3 EXISTS\r\nA0002 OK [READ-WRITE] Select completed\r\n"),
        expect("A0003 UID SEARCH ALL\r\n"),
        send("* SEARCH " + uids + "\r\nA0003 OK Search completed\r\n"),
    };
    std::ranges::move(rest, std::back_inserter(steps));
    return steps;
  }

  Result<std::vector<fs::path>> run(const ScriptedTlsServer& server) {
    settings.port = server.port();
    return mail::collect(settings, out.path(), false, [this](std::string line) { lines.push_back(line); },
                         state.path());
  }

  mail::Settings settings;
  test_support::TempDir out;
  test_support::TempDir state;
  std::vector<std::string> lines;
};

TEST_F(CollectScripted, FailedFetchesHoldTheCheckpointAndAreReported) {
  // The server lists UIDs out of order: 7 succeeds, 3 fails, 9 comes back empty.
  ScriptedTlsServer server(script("7 3 9", {
      expect("A0004 UID FETCH 7 BODY.PEEK[]\r\n"),
      send(fetch_reply("A0004", 7, PLAIN)),
      expect("A0005 UID FETCH 3 BODY.PEEK[]\r\n"),
      send("A0005 NO [SERVERBUG] Internal error\r\n"),
      expect("A0006 UID FETCH 9 BODY.PEEK[]\r\n"),
      send("A0006 OK Fetch completed\r\n"),
      expect("A0007 LOGOUT\r\n"),
      send("* BYE Logging out\r\nA0007 OK Logout completed\r\n"),
  }));
  auto paths = run(server);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_THAT(*paths, IsEmpty());
  EXPECT_THAT(lines, ElementsAre("В папке «INBOX» писем: 3", "Просматриваю последние 3 писем…",
                                 "Письмо UID 3: не удалось прочитать (A0005 NO [SERVERBUG] Internal error) — "
                                 "повторю в следующий раз",
                                 "Письмо UID 9: не удалось прочитать (письмо UID 9: сервер не вернул содержимое) — "
                                 "повторю в следующий раз",
                                 "Проблемы при разборе: письмо UID 9: сервер не вернул содержимое",
                                 "Новых выписок нет."));
  EXPECT_EQ(mail::Checkpoint::load(state.path()).last_uid, (std::map<std::string, uint32_t>{{"INBOX", 7}}));
  EXPECT_EQ(server.finish(), "");
}

TEST_F(CollectScripted, ABrokenConnectionFailsTheRestButTheRunEnds) {
  mail::Checkpoint{{{"INBOX", 4}, {"Архив", 90}}}.save(state.path());
  ScriptedTlsServer server(script("5 6 7", {
      expect("A0004 UID FETCH 5 BODY.PEEK[]\r\n"),
      send(fetch_reply("A0004", 5, PLAIN)),
      expect("A0005 UID FETCH 6 BODY.PEEK[]\r\n"),
      hangup(),
  }));
  auto paths = run(server);
  ASSERT_TRUE(paths) << paths.error();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "Новых писем: 3 (UID > 4)");
  EXPECT_THAT(lines[2], StartsWith("Письмо UID 6: не удалось прочитать ("));
  EXPECT_THAT(lines[3], StartsWith("Письмо UID 7: не удалось прочитать ("));
  EXPECT_THAT(lines[4], StartsWith("Проблемы при разборе: "));
  EXPECT_EQ(lines[5], "Новых выписок нет.");
  EXPECT_EQ(mail::Checkpoint::load(state.path()).last_uid,
            (std::map<std::string, uint32_t>{{"INBOX", 5}, {"Архив", 90}}))
      << "only this mailbox's entry moves";
  server.finish();
}

// A server that lists a high UID first: the run fetches the first 200 of the list, and the checkpoint stays below
// the UIDs the cap left for the next run, though a higher one was handled.
TEST_F(CollectScripted, TheCheckpointStaysBelowTheMessagesLeftForTheNextRun) {
  mail::Checkpoint{{{"INBOX", 1}}}.save(state.path());
  std::vector<uint32_t> listed = range(2, 260);
  listed.insert(listed.begin(), 300);
  std::vector<test_support::ScriptStep> fetches;
  for (size_t i = 0; i < mail::MAX_MESSAGES_PER_RUN; ++i) {
    const std::string tag = fmt::format("A{:04}", i + 4);
    fetches.push_back(expect(fmt::format("{} UID FETCH {} BODY.PEEK[]\r\n", tag, listed[i])));
    fetches.push_back(send(fetch_reply(tag, listed[i], PLAIN)));
  }
  fetches.push_back(expect("A0204 LOGOUT\r\n"));
  fetches.push_back(send("A0204 OK Logout completed\r\n"));
  ScriptedTlsServer server(script(fmt::format("{}", fmt::join(listed, " ")), std::move(fetches)));
  auto paths = run(server);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_THAT(lines, ElementsAre("В папке «INBOX» писем: 260", "Новых писем: 200 (UID > 1)", "Новых выписок нет."));
  EXPECT_EQ(mail::Checkpoint::load(state.path()).last_uid, (std::map<std::string, uint32_t>{{"INBOX", 200}}));
  EXPECT_EQ(server.finish(), "");
}

TEST_F(CollectScripted, NothingNewLogsOutWithoutWritingTheCheckpoint) {
  mail::Checkpoint{{{"INBOX", 9}}}.save(state.path());
  const fs::path file = state.path() / "mail_state.json";
  const auto written = fs::last_write_time(file);
  ScriptedTlsServer server(script("3 9", {
      expect("A0004 LOGOUT\r\n"),
      send("A0004 OK Logout completed\r\n"),
  }));
  auto paths = run(server);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_THAT(lines, ElementsAre("В папке «INBOX» писем: 2", "Новых писем нет."));
  EXPECT_EQ(fs::last_write_time(file), written);
  EXPECT_EQ(server.finish(), "");
}

TEST_F(CollectScripted, ARefusedSelectEndsTheRunWithoutLogout) {
  settings.mailbox = "Входящие ";
  ScriptedTlsServer server({
      send("* OK ready\r\n"),
      expect("A0001 LOGIN \"clerk\" \"pw\"\r\n"),
      send("A0001 OK Logged in\r\n"),
      expect("A0002 SELECT \"Входящие \"\r\n"),
      send("A0002 NO Mailbox doesn't exist: Входящие \r\n"),
  });
  auto paths = run(server);
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error(), "A0002 NO Mailbox doesn't exist: Входящие");
  EXPECT_THAT(lines, IsEmpty());
  EXPECT_EQ(server.finish(), "");
  EXPECT_FALSE(fs::exists(state.path() / "mail_state.json"));
}

TEST_F(CollectScripted, ACheckpointThatCannotBeSavedIsReportedAndTheRunGoesOn) {
  // A folder stands where the state file should be written.
  fs::create_directories(state.path() / "mail_state.json" / "x");
  ScriptedTlsServer server(script("1", {
      expect("A0004 UID FETCH 1 BODY.PEEK[]\r\n"),
      send(fetch_reply("A0004", 1, PLAIN)),
      expect("A0005 LOGOUT\r\n"),
      send("A0005 OK Logout completed\r\n"),
  }));
  auto paths = run(server);
  ASSERT_TRUE(paths) << paths.error();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[2], StartsWith("Не удалось сохранить прогресс: не удалось сохранить mail_state.json: "));
  EXPECT_EQ(lines[3], "Новых выписок нет.");
  EXPECT_EQ(server.finish(), "");
}

}  // namespace
