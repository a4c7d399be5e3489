// Which messages a run selects, and runs against a scripted IMAP peer for what no real server does on demand
// (a FETCH refused every time, a FETCH without content, UIDs out of order, a connection that breaks mid-run, a
// mailbox that changed), each at a time the test sets.

#include "mail/collect.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "store/dates.h"
#include "support/bank_mail.h"
#include "support/sandbox.h"
#include "support/statements.h"
#include "support/scripted_tls_server.h"
#include "support/temp_dir.h"
#include "support/trusted_ca.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::sys_seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using test_support::expect;
using test_support::ScriptedTlsServer;
using test_support::send;

std::vector<uint32_t> range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> v(last - first + 1);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// 2026-12-17T10:00:00Z, the time of a first run.
const sys_seconds T0 = *sber::parse_utc_time("2026-12-17T10:00:00Z");

mail::RetryEntry waiting(uint32_t uid, sys_seconds last, uint32_t days = 1) {
  return {.uid = uid, .since = last, .last = last, .days = days};
}

TEST(UidsAfter, KeepsTheGreaterOnesInListOrderWithRepeats) {
  const std::vector<uint32_t> uids = {5, 9, 2, 9, 7, 4294967295u};
  EXPECT_THAT(mail::uids_after(uids, 5), ElementsAre(9, 9, 7, 4294967295u));
  EXPECT_THAT(mail::uids_after(uids, 4294967295u), IsEmpty());
  EXPECT_THAT(mail::uids_after({}, 0), IsEmpty());
}

TEST(ListedUids, AscendingEachOnce) {
  EXPECT_THAT(mail::listed_uids(std::vector<uint32_t>{9, 3, 7, 3, 1, 9}), ElementsAre(1, 3, 7, 9));
  EXPECT_THAT(mail::listed_uids({}), IsEmpty());
}

TEST(RunLockFile, LiesBesideTheStateFileOrTheFileItLinksTo) {
  test_support::TempDir dir;
  for (const char* folder : {"plain", "linked", "nowhere", "own"}) fs::create_directory(dir / folder);
  test_support::write_text(dir / "own" / "state.json", "{}");
  fs::create_symlink(dir / "own" / "state.json", dir / "linked" / "mail_state.json");
  fs::create_symlink(dir / "own" / "gone.json", dir / "nowhere" / "mail_state.json");
  const fs::path own = fs::canonical(dir / "own");
  EXPECT_EQ(mail::run_lock_file(dir / "plain"), dir / "plain" / "mail_state.json.lock");
  EXPECT_EQ(mail::run_lock_file(dir / "linked"), own / "state.json.lock");
  // A link to nowhere: its run fails on reading the state file.
  EXPECT_EQ(mail::run_lock_file(dir / "nowhere"), dir / "nowhere" / "mail_state.json.lock");
}

TEST(SelectMessages, ChoosesByModeLimitAndCap) {
  const auto tried = [](uint32_t uid) { return mail::MailboxState{.tried_uid = uid}; };
  struct Case {
    const char* name;
    std::vector<uint32_t> listed;
    std::optional<mail::MailboxState> state;
    bool reread_all;
    uint64_t limit;
    bool new_mode;
    std::vector<uint32_t> uids;
    std::vector<uint32_t> retries;
  } cases[] = {
      {"never collected: the last `limit`", range(1, 57), std::nullopt, false, 20, false, range(38, 57), {}},
      {"re-read all with fewer than limit", range(1, 5), tried(3), true, 20, false, range(1, 5), {}},
      {"re-read all takes no retries", range(1, 10), mail::MailboxState{3, {waiting(2, T0 - 48h)}}, true, 3, false,
       range(8, 10), {}},
      {"new mode", range(1, 10), tried(7), false, 20, true, {8, 9, 10}, {}},
      {"new mode ignores the limit", range(1, 60), tried(0), false, 20, true, range(1, 60), {}},
      {"new mode, nothing new", range(1, 10), tried(10), false, 20, true, {}, {}},
      {"exactly 200 new: no cap", range(1, 250), tried(50), false, 20, true, range(51, 250), {}},
      {"250 new: the oldest 200, the rest next time", range(1, 300), tried(50), false, 20, true, range(51, 250), {}},
      {"last mode keeps the oldest 200 of the last `limit`", range(1, 1000), std::nullopt, false, 500, false,
       range(501, 700), {}},
      {"limit 0 selects nothing", range(1, 5), std::nullopt, false, 0, false, {}, {}},
      {"empty mailbox", {}, std::nullopt, false, 20, false, {}, {}},
      // Due: an hour or more since the last failure, or a last failure in the future (a clock set back). Fewest
      // failure dates first, then the lowest UID; never a UID twice, never one the server no longer lists.
      {"due retries after the new ones",
       range(1, 20),
       mail::MailboxState{15,
                          {waiting(3, T0 - 1h, 3), waiting(4, T0 - 59min), waiting(5, T0 + 24h, 2), waiting(6, T0 - 48h),
                           waiting(7, T0 - 48h, 1), waiting(16, T0 - 48h), waiting(25, T0 - 48h)}},
       false,
       20,
       true,
       range(16, 20),
       {6, 7, 5, 3}},
  };
  for (const auto& c : cases) {
    const mail::Selection s =
        mail::select_messages(c.listed, c.state ? &*c.state : nullptr, c.reread_all, c.limit, T0);
    EXPECT_EQ(s.new_mode, c.new_mode) << c.name;
    EXPECT_EQ(s.uids, c.uids) << c.name;
    EXPECT_EQ(s.retries, c.retries) << c.name;
  }

  // At most 100 retries a run, the ones failed on the fewest dates first.
  mail::MailboxState many{.tried_uid = 1000};
  for (uint32_t uid = 1; uid <= 150; ++uid) many.retry.push_back(waiting(uid, T0 - 48h, uid <= 100 ? 2 : 1));
  const mail::Selection capped = mail::select_messages(range(1, 1000), &many, false, 20, T0);
  std::vector<uint32_t> expected = range(101, 150);
  for (uint32_t uid = 1; uid <= 50; ++uid) expected.push_back(uid);
  EXPECT_EQ(capped.retries, expected);
}

// A message without attachments or links: it saves nothing and fails nothing.
const std::string PLAIN = test_support::build_message({.subject = "Новости банка", .text = "Добрый день."});

std::string fetch_reply(const std::string& tag, uint32_t uid, const std::string& message) {
  return fmt::format("* 1 FETCH (UID {} BODY[] {{{}}}\r\n{})\r\n{} OK Fetch completed\r\n", uid, message.size(),
                     message, tag);
}

const std::string SELECTED = "* 3 EXISTS\r\n";

// The script of one run: greeting, login, select (with the reply lines given) and search, then fetches with
// predictable tags, and the end.
class Script {
 public:
  Script(const std::vector<uint32_t>& listed, const std::string& select_lines = SELECTED)
      : Script(fmt::format("{}", fmt::join(listed, " ")), select_lines) {}
  Script(const std::string& listed, const std::string& select_lines) {
    steps_ = {
        send("* OK ready\r\n"),
        expect("A0001 LOGIN \"clerk\" \"pw\"\r\n"),
        send("A0001 OK Logged in\r\n"),
        expect("A0002 SELECT \"INBOX\"\r\n"),
        send(select_lines + "A0002 OK [READ-WRITE] Select completed\r\n"),
        expect("A0003 UID SEARCH ALL\r\n"),
        send("* SEARCH " + listed + "\r\nA0003 OK Search completed\r\n"),
    };
  }

  // A FETCH of each UID, answered with the message, or refused when the UID is in `refused`.
  Script& fetch(const std::vector<uint32_t>& uids, const std::set<uint32_t>& refused = {},
                const std::string& message = PLAIN) {
    for (uint32_t uid : uids) {
      const std::string tag = next();
      steps_.push_back(expect(fmt::format("{} UID FETCH {} BODY.PEEK[]\r\n", tag, uid)));
      steps_.push_back(send(refused.contains(uid) ? tag + " NO [SERVERBUG] Internal error\r\n"
                                                  : fetch_reply(tag, uid, message)));
    }
    return *this;
  }
  // A FETCH answered OK without the message.
  Script& fetch_nothing(uint32_t uid) {
    const std::string tag = next();
    steps_.push_back(expect(fmt::format("{} UID FETCH {} BODY.PEEK[]\r\n", tag, uid)));
    steps_.push_back(send(tag + " OK Fetch completed\r\n"));
    return *this;
  }
  Script& hangup_at(uint32_t uid) {
    steps_.push_back(expect(fmt::format("{} UID FETCH {} BODY.PEEK[]\r\n", next(), uid)));
    steps_.push_back(test_support::hangup());
    return *this;
  }
  std::vector<test_support::ScriptStep> logout() {
    const std::string tag = next();
    steps_.push_back(expect(tag + " LOGOUT\r\n"));
    steps_.push_back(send("* BYE Logging out\r\n" + tag + " OK Logout completed\r\n"));
    return std::move(steps_);
  }
  std::vector<test_support::ScriptStep> end() { return std::move(steps_); }

 private:
  std::string next() { return fmt::format("A{:04}", ++tag_); }
  std::vector<test_support::ScriptStep> steps_;
  int tag_ = 3;
};

class CollectScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::trusted_test_ca();
    settings.host = "localhost";
    settings.user = "clerk";
    settings.password = "pw";
  }

  Result<mail::CollectReport> run(const ScriptedTlsServer& server, sys_seconds now, bool reread_all = false) {
    settings.port = server.port();
    lines.clear();
    return mail::collect(settings, out_dir, reread_all, [this](std::string line) { lines.push_back(line); },
                         state.path(), now);
  }

  // The lines of one run, its report checked to be there and its script played to the end. Each scripted server
  // listens on a port of its own, so the account the state keeps is moved to it first: to the run, the mailbox is
  // the one it saw before. `state_written` tells whether the run wrote mail_state.json.
  std::vector<std::string> play(std::vector<test_support::ScriptStep> script, sys_seconds now,
                                bool reread_all = false) {
    ScriptedTlsServer server(std::move(script));
    if (fs::exists(state_file())) {
      mail::Checkpoint c = checkpoint();
      if (auto it = c.mailboxes.find("INBOX"); it != c.mailboxes.end() && it->second.account) {
        it->second.account = account(server.port());
        EXPECT_TRUE(c.save(state.path()));
      }
    }
    const auto stamp = [this] {
      return fs::exists(state_file()) ? std::optional(fs::last_write_time(state_file())) : std::nullopt;
    };
    const auto before = stamp();
    report = run(server, now, reread_all);
    state_written = stamp() != before;
    EXPECT_TRUE(report) << report.error();
    EXPECT_EQ(server.finish(), "");
    return lines;
  }

  fs::path state_file() const { return state.path() / "mail_state.json"; }

  mail::Checkpoint checkpoint() const {
    auto loaded = mail::Checkpoint::load(state.path());
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded.value_or(mail::Checkpoint{});
  }
  mail::MailboxState inbox() const { return checkpoint().mailboxes["INBOX"]; }
  void store(const mail::MailboxState& inbox_state) {
    mail::Checkpoint c = checkpoint();
    c.mailboxes["INBOX"] = inbox_state;
    ASSERT_TRUE(c.save(state.path()));
  }
  // The account the settings name, as the state keeps it.
  std::string account(uint16_t port) const { return fmt::format("clerk@localhost:{}", port); }

  mail::Settings settings;
  test_support::TempDir out;
  fs::path out_dir = out.path();
  test_support::TempDir state;
  std::vector<std::string> lines;
  Result<mail::CollectReport> report = mail::CollectReport{};
  bool state_written = false;
};

std::vector<std::string> uid_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.starts_with("Письмо UID ")) found.push_back(line);
  }
  return found;
}

// The reason in the line of a message whose FETCH (tagged `tag`) was refused.
std::string refused(int tag) { return fmt::format("не удалось прочитать (A{:04} NO [SERVERBUG] Internal error)", tag); }

// A message refused every time once held the checkpoint, and every run fetched the same 200 behind it. Now it waits
// on the retry list, new mail keeps coming, and after failures on seven dates it is given up.
TEST_F(CollectScripted, AMessageThatAlwaysFailsWaitsOnTheRetryListWhileNewMailComes) {
  test_support::write_text(state.path() / "mail_state.json", R"({"last_uid": {"INBOX": 1000}})");
  const std::vector<uint32_t> listed = range(1001, 1250);

  auto seen = play(Script(listed).fetch(range(1001, 1200), {1001}).logout(), T0);
  EXPECT_THAT(std::vector(seen.begin(), seen.begin() + 3),
              ElementsAre("В папке «INBOX» писем: 250", "Новых писем: 200 (UID > 1000)",
                          "Письмо UID 1001: " + refused(4) + " — повторю в следующий раз"));
  mail::MailboxState s = inbox();
  EXPECT_EQ(s.tried_uid, 1200u);
  EXPECT_EQ(s.last_uid(), 1000u);
  EXPECT_EQ(s.retry, std::vector{waiting(1001, T0)});
  EXPECT_EQ(report->given_up, 0u);

  // Two days later: the rest of the new mail first, then the retry, and its second date of failure.
  seen = play(Script(listed).fetch(range(1201, 1250)).fetch({1001}, {1001}).logout(), T0 + 48h);
  EXPECT_THAT(std::vector(seen.begin(), seen.begin() + 4),
              ElementsAre("В папке «INBOX» писем: 250", "Новых писем: 50 (UID > 1200)",
                          "Повторяю письма с ошибками: 1",
                          "Письмо UID 1001: " + refused(54) + " — повторю в следующий раз"));
  s = inbox();
  EXPECT_EQ(s.tried_uid, 1250u);
  EXPECT_EQ(s.last_uid(), 1000u);
  EXPECT_EQ(s.retry, (std::vector{mail::RetryEntry{.uid = 1001, .since = T0, .last = T0 + 48h, .days = 2}}));

  // At six dates and two days after the last try: the seventh date gives it up.
  s.retry[0].days = 6;
  store(s);
  seen = play(Script(listed).fetch({1001}, {1001}).logout(), T0 + 96h);
  EXPECT_THAT(seen, ElementsAre("В папке «INBOX» писем: 250", "Новых писем нет.", "Повторяю письма с ошибками: 1",
                                "Письмо UID 1001: " + refused(4) +
                                    " — больше не повторяю: ошибка с 2026-12-17, дней: 7",
                                "Проблемы при разборе: A0004 NO [SERVERBUG] Internal error", "Новых выписок нет."));
  EXPECT_EQ(report->given_up, 1u);
  s = inbox();
  EXPECT_THAT(s.retry, IsEmpty());
  EXPECT_EQ(s.last_uid(), 1250u);
  EXPECT_EQ(checkpoint().mailboxes.size(), 1u);

  // Nothing is left to fetch, and nothing changes.
  seen = play(Script(listed).logout(), T0 + 120h);
  EXPECT_THAT(seen, ElementsAre("В папке «INBOX» писем: 250", "Новых писем нет."));
  EXPECT_FALSE(state_written);
}

// Counting dates, not tries: failures on one UTC date count once, and a clock set back does not hold a retry up.
TEST_F(CollectScripted, ARetryIsDueAnHourAfterItsLastFailureAndCountsEachDateOnce) {
  store({.tried_uid = 9,
         .retry = {waiting(3, T0 - 10min), waiting(4, T0 - 1h), waiting(5, T0 + 24h), waiting(6, T0 - 2h)}});
  auto seen = play(Script(range(1, 9)).fetch({4, 5, 6}, {4, 5, 6}).logout(), T0);
  EXPECT_THAT(uid_lines(seen), ElementsAre(StartsWith("Письмо UID 4: "), StartsWith("Письмо UID 5: "),
                                           StartsWith("Письмо UID 6: ")))
      << "3 failed ten minutes ago";
  const mail::MailboxState s = inbox();
  EXPECT_EQ(s.retry, (std::vector{waiting(3, T0 - 10min),
                                  // 2026-12-17 09:00 and 10:00: one date; a future date and now: two.
                                  mail::RetryEntry{.uid = 4, .since = T0 - 1h, .last = T0, .days = 1},
                                  mail::RetryEntry{.uid = 5, .since = T0 + 24h, .last = T0, .days = 2},
                                  mail::RetryEntry{.uid = 6, .since = T0 - 2h, .last = T0, .days = 1}}));
}

// A waiting message that the server no longer lists (deleted, moved away) leaves the list with a line of its own,
// so that no promised retry ends without a word.
TEST_F(CollectScripted, AWaitingMessageTheServerNoLongerListsLeavesTheListWithALine) {
  store({.tried_uid = 9, .retry = {waiting(3, T0 - 2h), waiting(5, T0 - 2h)}});
  auto seen = play(Script(std::vector<uint32_t>{1, 2, 3, 4, 6, 7, 8, 9}).fetch({3}).logout(), T0);
  EXPECT_THAT(seen, ElementsAre("В папке «INBOX» писем: 8",
                                "Письмо UID 5: его больше нет в папке — больше не повторяю", "Новых писем нет.",
                                "Повторяю письма с ошибками: 1", "Новых выписок нет."));
  EXPECT_THAT(inbox().retry, IsEmpty());
  EXPECT_EQ(inbox().last_uid(), 9u);
}

// A connection that breaks ends the loop: the message it broke at counts as tried and failed, the rest wait
// untouched, and no other mailbox's entry changes.
TEST_F(CollectScripted, ABrokenConnectionEndsTheRunAndTheRestWait) {
  mail::Checkpoint c;
  c.mailboxes["INBOX"] = {.tried_uid = 1000};
  c.mailboxes["Архив"] = {.tried_uid = 90};
  ASSERT_TRUE(c.save(state.path()));
  const std::vector<uint32_t> listed = range(1001, 1250);

  auto seen = play(Script(listed).fetch(range(1001, 1100), {1050}).hangup_at(1101).end(), T0);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[1], "Новых писем: 200 (UID > 1000)");
  EXPECT_EQ(seen[2], "Письмо UID 1050: " + refused(53) + " — повторю в следующий раз");
  EXPECT_THAT(seen[3], StartsWith("Письмо UID 1101: не удалось прочитать ("));
  EXPECT_THAT(seen[4], StartsWith("Проблемы при разборе: "));
  EXPECT_EQ(seen[5], "Новых выписок нет.");
  mail::MailboxState s = inbox();
  EXPECT_EQ(s.tried_uid, 1101u);
  EXPECT_EQ(s.last_uid(), 1049u);
  EXPECT_EQ(s.retry, (std::vector{waiting(1050, T0), waiting(1101, T0)}));
  EXPECT_EQ(checkpoint().mailboxes["Архив"], mail::MailboxState{.tried_uid = 90}) << "only this mailbox's entry moves";

  // The next due run: the new mail after the break, then both retries.
  seen = play(Script(listed).fetch(range(1102, 1250)).fetch({1050, 1101}).logout(), T0 + 2h);
  EXPECT_THAT(std::vector(seen.begin(), seen.begin() + 3),
              ElementsAre("В папке «INBOX» писем: 250", "Новых писем: 149 (UID > 1101)",
                          "Повторяю письма с ошибками: 2"));
  s = inbox();
  EXPECT_EQ(s.tried_uid, 1250u);
  EXPECT_THAT(s.retry, IsEmpty());
  EXPECT_EQ(s.last_uid(), 1250u);
}

// A server that lists the newest first (and a UID twice) once made every run take the same 200 messages: the run
// takes the oldest 200, and the rest come next time.
TEST_F(CollectScripted, TheOldestComeFirstWhateverOrderTheServerLists) {
  store({.tried_uid = 1000});
  std::vector<uint32_t> listed = range(1001, 1250);
  std::ranges::reverse(listed);
  listed.push_back(1100);
  auto seen = play(Script(listed).fetch(range(1001, 1200)).logout(), T0);
  EXPECT_THAT(seen, ElementsAre("В папке «INBOX» писем: 250", "Новых писем: 200 (UID > 1000)", "Новых выписок нет."));
  EXPECT_EQ(inbox().tried_uid, 1200u);
  seen = play(Script(listed).fetch(range(1201, 1250)).logout(), T0 + 1min);
  EXPECT_EQ(inbox().tried_uid, 1250u);
}

// A re-read of the last ones never moves the checkpoint over the unread mail below them; a failure of a message
// dealt with before is not put back on the list, one of unread mail is.
TEST_F(CollectScripted, AReReadMovesNothingOverUnreadMail) {
  settings.limit = 20;
  store({.tried_uid = 1000});
  auto seen = play(Script(range(1, 1300)).fetch(range(1281, 1300), {1290}).logout(), T0, true);
  EXPECT_EQ(seen[1], "Просматриваю последние 20 писем…");
  mail::MailboxState s = inbox();
  EXPECT_EQ(s.tried_uid, 1000u);
  EXPECT_EQ(s.last_uid(), 1000u);
  EXPECT_EQ(s.retry, std::vector{waiting(1290, T0)});

  // The unread come in "new" mode, the oldest first, and 1290 as a due retry.
  seen = play(Script(range(1, 1300)).fetch(range(1001, 1200)).fetch({1290}).logout(), T0 + 2h);
  s = inbox();
  EXPECT_EQ(s.tried_uid, 1200u);
  EXPECT_THAT(s.retry, IsEmpty());

  settings.limit = 3;
  store({.tried_uid = 1300});
  seen = play(Script(range(1, 1300)).fetch({1298, 1299, 1300}, {1299}).logout(), T0 + 3h, true);
  EXPECT_THAT(uid_lines(seen), ElementsAre("Письмо UID 1299: " + refused(5) +
                                           " — повторю в следующий раз"));
  EXPECT_EQ(inbox(), mail::MailboxState{.tried_uid = 1300});
  EXPECT_FALSE(state_written);
}

TEST_F(CollectScripted, FailedFetchesGoOnTheListOfAMailboxNeverCollected) {
  // The server lists UIDs out of order: 3 fails, 7 succeeds, 9 comes back empty.
  auto seen = play(Script("7 3 9", SELECTED)
                       .fetch({3}, {3})
                       .fetch({7})
                       .fetch_nothing(9)
                       .logout(),
                   T0);
  EXPECT_THAT(report->paths, IsEmpty());
  EXPECT_THAT(seen, ElementsAre("В папке «INBOX» писем: 3", "Просматриваю последние 3 писем…",
                                "Письмо UID 3: не удалось прочитать (A0004 NO [SERVERBUG] Internal error) — "
                                "повторю в следующий раз",
                                "Письмо UID 9: не удалось прочитать (письмо UID 9: сервер не вернул содержимое) — "
                                "повторю в следующий раз",
                                "Проблемы при разборе: письмо UID 9: сервер не вернул содержимое",
                                "Новых выписок нет."));
  const mail::MailboxState s = inbox();
  EXPECT_EQ(s.tried_uid, 9u);
  EXPECT_EQ(s.retry, (std::vector{waiting(3, T0), waiting(9, T0)}));
  EXPECT_EQ(s.last_uid(), 2u);
  EXPECT_EQ(s.account, account(settings.port));
  EXPECT_EQ(s.uid_validity, std::nullopt) << "the server sent none";
}

// A full output folder is not the messages' fault: they wait on the list, their dates of failure do not grow, and
// the run reports them.
TEST_F(CollectScripted, AFullOutputFolderKeepsMessagesWaitingWithoutCountingDays) {
  const fs::path blocked = out.path() / "file";
  test_support::write_text(blocked, "a file where the output folder should be");
  out_dir = blocked;
  store({.tried_uid = 10});
  const std::string statement = test_support::statement_mail("40702810938000012345");

  play(Script(range(1, 12)).fetch({11, 12}, {}, statement).logout(), T0);
  EXPECT_THAT(uid_lines(lines), ElementsAre(StartsWith("Письмо UID 11: не удалось создать папку "),
                                            StartsWith("Письмо UID 12: не удалось создать папку ")));
  EXPECT_EQ(report->unsaved, 2u);
  EXPECT_EQ(inbox().retry, (std::vector{waiting(11, T0, 0), waiting(12, T0, 0)}));

  play(Script(range(1, 12)).fetch({11, 12}, {}, statement).logout(), T0 + 48h);
  EXPECT_EQ(report->unsaved, 2u);
  EXPECT_EQ(inbox().retry, (std::vector{mail::RetryEntry{.uid = 11, .since = T0, .last = T0 + 48h, .days = 0},
                                        mail::RetryEntry{.uid = 12, .since = T0, .last = T0 + 48h, .days = 0}}));

  // With room again: 11 is saved; 12 is refused by the server, which counts as its first date.
  fs::remove(blocked);
  play(Script(range(1, 12)).fetch({11, 12}, {12}, statement).logout(), T0 + 50h);
  EXPECT_EQ(report->unsaved, 0u);
  EXPECT_EQ(report->paths.size(), 1u);
  EXPECT_EQ(inbox().retry, (std::vector{mail::RetryEntry{.uid = 12, .since = T0, .last = T0 + 50h, .days = 1}}));
}

// A mailbox whose stored UIDs name other messages is read afresh: its last `limit` messages, and its state is
// rewritten whatever the run finds.
TEST_F(CollectScripted, AChangedMailboxIsReadAfresh) {
  settings.limit = 20;
  struct Case {
    const char* name;
    std::string stored;  // mail_state.json, with {account} for this run's account
    std::string select_lines;
    std::vector<uint32_t> listed;
    std::vector<uint32_t> fetched;
    std::set<uint32_t> refused;
    std::string line;  // the line after the count; empty: none
    uint32_t tried;
    std::vector<uint32_t> retry;
    std::optional<uint32_t> uid_validity;
  } cases[] = {
      {"a checkpoint from before, above every UID: another server or login", R"({"last_uid": {"INBOX": 5000}})",
       "* OK [UIDVALIDITY 1700000000] UIDs valid\r\n", range(1, 300), range(281, 300), {},
       "Папка «INBOX» сменилась (сохранённый UID 5000 выше всех писем папки): просматриваю последние письма, "
       "повторов отброшено: 0",
       300, {}, 1700000000},
      {"another UIDVALIDITY, an empty mailbox",
       R"({"last_uid": {"INBOX": 10}, "tried_uid": {"INBOX": 12}, "uid_validity": {"INBOX": 7},
           "retry": {"INBOX": [{"uid": 11, "since": "2026-12-10T00:00:00Z", "last": "2026-12-10T00:00:00Z", "days": 1},
                               {"uid": 12, "since": "2026-12-10T00:00:00Z", "last": "2026-12-10T00:00:00Z", "days": 1}]},
           "account": {"INBOX": "{account}"}})",
       "* ok [uidvalidity 8] UIDs valid\r\n", {}, {}, {},
       "Папка «INBOX» сменилась (UIDVALIDITY 8 вместо 7): просматриваю последние письма, повторов отброшено: 2", 0, {},
       8},
      {"another account, a first message that fails",
       R"({"last_uid": {"INBOX": 3}, "uid_validity": {"INBOX": 1}, "account": {"INBOX": "old@imap.example.org:993"}})",
       "* OK [UIDVALIDITY 1] UIDs valid\r\n", range(1, 5), range(1, 5), {1},
       "Папка «INBOX» сменилась (учётная запись {account} вместо old@imap.example.org:993): просматриваю последние "
       "письма, повторов отброшено: 0",
       5, {1}, 1},
      {"no UIDVALIDITY from the server: the same account is trusted",
       R"({"last_uid": {"INBOX": 3}, "uid_validity": {"INBOX": 1}, "account": {"INBOX": "{account}"}})", SELECTED,
       range(1, 5), {4, 5}, {}, "Новых писем: 2 (UID > 3)", 5, {}, 1},
      {"the same UIDVALIDITY, none stored before: trusted, and recorded", R"({"last_uid": {"INBOX": 3}})",
       "* OK [UIDVALIDITY 42] UIDs valid\r\n", range(1, 5), {4, 5}, {}, "Новых писем: 2 (UID > 3)", 5, {}, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state.path() / "mail_state.json");
    Script script(c.listed, c.select_lines);
    script.fetch(c.fetched, c.refused);
    ScriptedTlsServer server(script.logout());
    const std::string this_account = account(server.port());
    std::string stored = c.stored;
    if (const size_t at = stored.find("{account}"); at != std::string::npos) stored.replace(at, 9, this_account);
    test_support::write_text(state.path() / "mail_state.json", stored);
    mail::Checkpoint with_another = checkpoint();
    with_another.mailboxes["Архив"] = {.tried_uid = 77};
    ASSERT_TRUE(with_another.save(state.path()));
    report = run(server, T0);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(server.finish(), "");
    std::string line = c.line;
    if (const size_t at = line.find("{account}"); at != std::string::npos) line.replace(at, 9, this_account);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], line);
    if (c.line.starts_with("Папка")) {
      EXPECT_EQ(lines[2], c.listed.empty() ? "Новых писем нет."
                                           : fmt::format("Просматриваю последние {} писем…", c.fetched.size()));
    }
    const mail::Checkpoint after = checkpoint();
    const mail::MailboxState s = after.mailboxes.at("INBOX");
    EXPECT_EQ(s.tried_uid, c.tried);
    std::vector<uint32_t> retry;
    for (const auto& entry : s.retry) retry.push_back(entry.uid);
    EXPECT_EQ(retry, c.retry);
    EXPECT_EQ(s.uid_validity, c.uid_validity);
    EXPECT_EQ(s.account, this_account);
    EXPECT_EQ(after.mailboxes.at("Архив").tried_uid, 77u) << "other mailboxes' entries stay";
  }
}

TEST_F(CollectScripted, NothingNewLogsOutWithoutWritingTheCheckpoint) {
  store({.tried_uid = 9});
  auto seen = play(Script("3 9", SELECTED).logout(), T0);
  EXPECT_THAT(seen, ElementsAre("В папке «INBOX» писем: 2", "Новых писем нет."));
  EXPECT_FALSE(state_written);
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
  auto result = run(server, T0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "A0002 NO Mailbox doesn't exist: Входящие");
  EXPECT_THAT(lines, IsEmpty());
  EXPECT_EQ(server.finish(), "");
  EXPECT_FALSE(fs::exists(state.path() / "mail_state.json"));
}

// A state file that cannot be read would lose every mailbox's progress: the run ends before it connects, and the
// file stays as it is for the user to mend or remove.
TEST_F(CollectScripted, AStateFileThatCannotBeReadEndsTheRunBeforeItConnects) {
  const fs::path file = state.path() / "mail_state.json";
  const std::string damaged = R"({"last_uid": {"INBOX": 1000}, "tried_uid": {"INBOX": "1250"}})";
  test_support::write_text(file, damaged);
  settings.port = 1;  // nothing listens there: a run that connected would fail with a connection error
  auto result = mail::collect(settings, out.path(), false, [this](std::string line) { lines.push_back(line); },
                              state.path(), T0);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith("не удалось прочитать mail_state.json: \"tried_uid\": \"INBOX\": "));
  EXPECT_THAT(lines, IsEmpty());
  EXPECT_EQ(test_support::read_text(file), damaged);

  fs::remove(file);
  fs::create_directory(file);
  result = mail::collect(settings, out.path(), false, [](std::string) {}, state.path(), T0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "не удалось прочитать mail_state.json: Is a directory");
}

TEST_F(CollectScripted, ACheckpointThatCannotBeSavedIsReportedAndTheRunGoesOn) {
  // The file was readable when the run began; a folder stands where it should be written by the end.
  store({.tried_uid = 0});
  const fs::path file = state.path() / "mail_state.json";
  ScriptedTlsServer server(Script(std::vector<uint32_t>{1}).fetch({1}).logout());
  settings.port = server.port();
  report = mail::collect(settings, out.path(), false,
                         [&](std::string line) {
                           if (line.starts_with("В папке ")) {
                             fs::remove(file);
                             fs::create_directories(file / "x");
                           }
                           lines.push_back(line);
                         },
                         state.path(), T0);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[2], StartsWith("Не удалось сохранить прогресс: не удалось сохранить mail_state.json: "));
  EXPECT_EQ(lines[3], "Новых выписок нет.");
  EXPECT_TRUE(report->progress_lost);
  EXPECT_EQ(server.finish(), "");
}

}  // namespace
