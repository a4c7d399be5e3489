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

#include "platform/base64.h"
#include "store/dates.h"
#include "support/bank_mail.h"
#include "support/fake_server.h"
#include "support/sandbox.h"
#include "support/statements.h"
#include "support/scripted_tls_server.h"
#include "support/temp_dir.h"
#include "support/trusted_ca.h"
#include "support/zip_writer.h"

namespace mail {

// Failures name the entry's fields instead of its bytes.
void PrintTo(const RetryEntry& e, std::ostream* os) {
  *os << fmt::format("{{uid {}, since {}, last {}, days {}, dates [{}]{}}}", e.uid, sber::utc_time_text(e.since),
                     sber::utc_time_text(e.last), e.days, fmt::join(e.dates, " "), e.first ? ", first" : "");
}

}  // namespace mail

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::sys_seconds;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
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

// A waiting message that failed first and last at `last`; with days, its date is the one listed.
mail::RetryEntry waiting(uint32_t uid, sys_seconds last, uint32_t days = 1) {
  std::vector<std::string> dates;
  if (days > 0) dates.push_back(sber::utc_date_text(last));
  return {.uid = uid, .since = last, .last = last, .days = days, .dates = dates};
}

// A waiting message as a run leaves it: failed since `since`, last at `last`, on the dates listed.
mail::RetryEntry failed_on(uint32_t uid, sys_seconds since, sys_seconds last, std::vector<std::string> dates) {
  const auto days = static_cast<uint32_t>(dates.size());
  return {.uid = uid, .since = since, .last = last, .days = days, .dates = std::move(dates)};
}

mail::RetryEntry marked_first(mail::RetryEntry entry) {
  entry.first = true;
  return entry;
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
    std::vector<uint32_t> first = {};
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
      // Of equal counts the oldest last failure first: the one charged last goes behind, whatever its UID.
      {"equal dates: the older failure first",
       range(1, 20),
       mail::MailboxState{15, {waiting(3, T0 - 2h), waiting(4, T0 - 48h), waiting(5, T0 - 3h)}},
       false,
       20,
       true,
       range(16, 20),
       {4, 5, 3}},
      // A message marked to come first comes before the new ones whatever its pause, and only once; one that is new
      // mail itself keeps its place among it, so that the statements are stored in UID order; a re-read leaves it
      // where it is.
      {"marked first: before the new ones, whatever the pause",
       range(1, 20),
       mail::MailboxState{15, {waiting(3, T0 - 48h), marked_first(waiting(4, T0 - 1min)), marked_first(waiting(17, T0))}},
       false,
       20,
       true,
       {16, 17, 18, 19, 20},
       {3},
       {4}},
      {"marked first: a re-read takes the last ones only",
       range(1, 20),
       mail::MailboxState{15, {marked_first(waiting(4, T0 - 48h))}},
       true,
       2,
       false,
       {19, 20},
       {}},
  };
  for (const auto& c : cases) {
    const mail::Selection s =
        mail::select_messages(c.listed, c.state ? &*c.state : nullptr, c.reread_all, c.limit, T0);
    EXPECT_EQ(s.new_mode, c.new_mode) << c.name;
    EXPECT_EQ(s.uids, c.uids) << c.name;
    EXPECT_EQ(s.retries, c.retries) << c.name;
    EXPECT_EQ(s.first, c.first) << c.name;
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
  // A FETCH answered with `reply` ("{tag}" stands for its tag); then the server closes the connection when `close`
  // is set, and the script ends.
  Script& answer(uint32_t uid, const std::string& reply, bool close) {
    const std::string tag = next();
    steps_.push_back(expect(fmt::format("{} UID FETCH {} BODY.PEEK[]\r\n", tag, uid)));
    std::string bytes = reply;
    for (size_t at = bytes.find("{tag}"); at != std::string::npos; at = bytes.find("{tag}", at)) {
      bytes.replace(at, 5, tag);
    }
    if (!bytes.empty()) steps_.push_back(send(bytes));
    if (close) steps_.push_back(test_support::hangup());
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
  EXPECT_EQ(s.retry, std::vector{failed_on(1001, T0, T0 + 48h, {"2026-12-17", "2026-12-19"})});

  // At six dates and two days after the last try: the seventh date gives it up.
  s.retry[0].days = 6;
  s.retry[0].dates = {"2026-12-12", "2026-12-13", "2026-12-14", "2026-12-15", "2026-12-16", "2026-12-19"};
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
  auto seen = play(Script(range(1, 9)).fetch({6, 4, 5}, {4, 5, 6}).logout(), T0);
  EXPECT_THAT(uid_lines(seen), ElementsAre(StartsWith("Письмо UID 6: "), StartsWith("Письмо UID 4: "),
                                           StartsWith("Письмо UID 5: ")))
      << "3 failed ten minutes ago; the oldest failure first";
  const mail::MailboxState s = inbox();
  EXPECT_EQ(s.retry, (std::vector{waiting(3, T0 - 10min),
                                  // 2026-12-17 09:00 and 10:00: one date; a future date and now: two.
                                  failed_on(4, T0 - 1h, T0, {"2026-12-17"}),
                                  failed_on(5, T0 + 24h, T0, {"2026-12-18", "2026-12-17"}),
                                  failed_on(6, T0 - 2h, T0, {"2026-12-17"})}));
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

// A connection that breaks ends the loop: the message it broke at was never sent and is not charged, it and the rest
// wait untouched for the next run, and no other mailbox's entry changes.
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
  EXPECT_EQ(seen[3], "Соединение потеряно перед письмом UID 1101 (сервер закрыл соединение) — его и остальные "
                     "прочитаю в следующий раз");
  EXPECT_EQ(seen[4], "Проблемы при разборе: сервер закрыл соединение");
  EXPECT_EQ(seen[5], "Новых выписок нет.");
  mail::MailboxState s = inbox();
  EXPECT_EQ(s.tried_uid, 1100u);
  EXPECT_EQ(s.last_uid(), 1049u);
  EXPECT_EQ(s.retry, std::vector{waiting(1050, T0)});
  EXPECT_EQ(checkpoint().mailboxes["Архив"], mail::MailboxState{.tried_uid = 90}) << "only this mailbox's entry moves";

  // The next due run: the new mail from the break on, then the retry.
  seen = play(Script(listed).fetch(range(1101, 1250)).fetch({1050}).logout(), T0 + 2h);
  EXPECT_THAT(std::vector(seen.begin(), seen.begin() + 3),
              ElementsAre("В папке «INBOX» писем: 250", "Новых писем: 150 (UID > 1100)",
                          "Повторяю письма с ошибками: 1"));
  s = inbox();
  EXPECT_EQ(s.tried_uid, 1250u);
  EXPECT_THAT(s.retry, IsEmpty());
  EXPECT_EQ(s.last_uid(), 1250u);
}

// The lines a run ends with when the connection was lost before `uid`, for the reason given.
std::vector<std::string> lost_at(uint32_t uid, const std::string& why) {
  return {fmt::format("Соединение потеряно перед письмом UID {} ({}) — его и остальные прочитаю в следующий раз", uid,
                      why),
          "Проблемы при разборе: " + why, "Новых выписок нет."};
}

// A FETCH after others on its connection that got no reply of its own (neither its tagged line nor a byte of the
// body before the connection failed or the server said BYE) is the connection's failure: the message is not charged,
// and it and the rest come in the next run. Everything else stays the message's own failure, or its success.
TEST_F(CollectScripted, AtTheFetchOfTheSecondNewMessage) {
  const std::string statement = test_support::statement_mail("40702810938000012345");
  const std::string body_then_bye = fmt::format("* 2 FETCH (UID 12 BODY[] {{{}}}\r\n{})\r\n* BYE Server shutting "
                                                "down\r\n{{tag}} OK Fetch completed\r\n",
                                                statement.size(), statement);
  struct Case {
    const char* name;
    std::string reply;  // to the FETCH of 12
    bool close;         // and then the server closes the connection
    std::vector<std::string> ending;  // the lines of the run from its third on
    uint32_t tried;
    std::vector<mail::RetryEntry> retry;
    size_t saved;
  } cases[] = {
      {"the server closed the idle connection", "", true, lost_at(12, "сервер закрыл соединение"), 11, {}, 0},
      {"BYE and a tagged NO", "* BYE Server shutting down\r\n{tag} NO Server shutting down\r\n", false,
       lost_at(12, "* BYE Server shutting down"), 11, {}, 0},
      {"BYE, then the close", "* BYE Server shutting down\r\n", true, lost_at(12, "* BYE Server shutting down"), 11,
       {}, 0},
      {"a line about another message, then the close", "* 3 FETCH (FLAGS (\\Seen))\r\n", true,
       lost_at(12, "сервер закрыл соединение"), 11, {}, 0},
      {"the body announced, not a byte of it", "* 2 FETCH (UID 12 BODY[] {500}\r\n", true,
       lost_at(12, "ошибка чтения литерала: сервер закрыл соединение"), 11, {}, 0},
      {"the body broke off", "* 2 FETCH (UID 12 BODY[] {500}\r\nFrom: bank", true,
       {"Письмо UID 12: не удалось прочитать (ошибка чтения литерала: сервер закрыл соединение) — повторю в следующий "
        "раз",
        "Проблемы при разборе: ошибка чтения литерала: сервер закрыл соединение", "Новых выписок нет."},
       12, {waiting(12, T0)}, 0},
      {"the whole body, then BYE", body_then_bye, false, {}, 12, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out.path());
    fs::create_directories(out.path());
    store({.tried_uid = 10});
    auto seen = play(Script(range(1, 13)).fetch({11}).answer(12, c.reply, c.close).end(), T0);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_THAT(std::vector(seen.begin(), seen.begin() + 2),
                ElementsAre("В папке «INBOX» писем: 13", "Новых писем: 3 (UID > 10)"));
    if (!c.ending.empty()) {
      EXPECT_THAT(std::vector(seen.begin() + 2, seen.end()), ElementsAreArray(c.ending));
    }
    EXPECT_EQ(report->paths.size(), c.saved);
    EXPECT_EQ(report->given_up, 0u);
    EXPECT_EQ(inbox().tried_uid, c.tried);
    EXPECT_EQ(inbox().retry, c.retry);

    // Minutes later: the rest of the new mail.
    const std::vector<uint32_t> rest = range(c.tried + 1, 13);
    play(Script(range(1, 13)).fetch(rest).logout(), T0 + 5min);
    EXPECT_EQ(inbox().tried_uid, 13u);
    EXPECT_EQ(inbox().retry, c.retry);
  }
}

// A message on which the server always drops the connection is charged whenever it comes first on its connection,
// never holds the mail after it back for more than a run, and is given up on its seventh date.
TEST_F(CollectScripted, AMessageThatAlwaysDropsTheConnectionIsGivenUpOnItsSeventhDate) {
  store({.tried_uid = 10});
  const std::vector<uint32_t> listed = range(1, 15);
  auto seen = play(Script(listed).fetch({11, 12}).hangup_at(13).end(), T0);
  EXPECT_EQ(inbox(), (mail::MailboxState{.tried_uid = 12, .account = inbox().account}));

  seen = play(Script(listed).hangup_at(13).end(), T0 + 5min);
  EXPECT_THAT(uid_lines(seen), ElementsAre("Письмо UID 13: не удалось прочитать (сервер закрыл соединение) — "
                                           "повторю в следующий раз"));
  EXPECT_EQ(inbox().tried_uid, 13u);

  seen = play(Script(listed)
                  .fetch({14}, {}, test_support::statement_mail("40702810938000012345"))
                  .fetch({15}, {}, test_support::statement_mail("40702810938000054321"))
                  .logout(),
              T0 + 10min);
  EXPECT_EQ(report->paths.size(), 2u) << "14 and 15 are stored";
  EXPECT_EQ(inbox().tried_uid, 15u);
  EXPECT_EQ(inbox().retry, std::vector{failed_on(13, T0 + 5min, T0 + 5min, {"2026-12-17"})});

  for (int day = 1; day <= 6; ++day) {
    seen = play(Script(listed).hangup_at(13).end(), T0 + day * 24h);
    EXPECT_EQ(report->given_up, day == 6 ? 1u : 0u) << day;
  }
  EXPECT_THAT(uid_lines(seen), ElementsAre("Письмо UID 13: не удалось прочитать (сервер закрыл соединение) — больше "
                                           "не повторяю: ошибка с 2026-12-17, дней: 7"));
  EXPECT_THAT(inbox().retry, IsEmpty());
  EXPECT_EQ(inbox().last_uid(), 15u);
}

// A waiting message on which the server always drops the connection, with new mail before it on every run: it
// comes first in the next run and is charged there, and goes behind the others of its count, so the rest of the list
// is tried the same day.
TEST_F(CollectScripted, AMessageThatAlwaysDropsTheConnectionDoesNotHoldTheListBack) {
  store({.tried_uid = 30, .retry = {waiting(20, T0 - 48h), waiting(25, T0 - 48h)}});
  auto seen = play(Script(range(1, 31)).fetch({31}).hangup_at(20).end(), T0);
  EXPECT_THAT(std::vector(seen.begin() + 3, seen.end()), ElementsAreArray(lost_at(20, "сервер закрыл соединение")));
  EXPECT_EQ(inbox().retry, (std::vector{marked_first(waiting(20, T0 - 48h)), waiting(25, T0 - 48h)}))
      << "20 keeps its entry as it was";
  EXPECT_EQ(inbox().tried_uid, 31u);

  seen = play(Script(range(1, 32)).hangup_at(20).end(), T0 + 5min);
  EXPECT_THAT(uid_lines(seen), ElementsAre("Письмо UID 20: не удалось прочитать (сервер закрыл соединение) — "
                                           "повторю в следующий раз"));
  EXPECT_EQ(inbox().retry, (std::vector{failed_on(20, T0 - 48h, T0 + 5min, {"2026-12-15", "2026-12-17"}),
                                        waiting(25, T0 - 48h)}));
  EXPECT_EQ(inbox().tried_uid, 31u);

  seen = play(Script(range(1, 33)).fetch({32, 33}).fetch({25}).logout(), T0 + 10min);
  EXPECT_EQ(inbox().retry, std::vector{failed_on(20, T0 - 48h, T0 + 5min, {"2026-12-15", "2026-12-17"})});
  EXPECT_EQ(inbox().tried_uid, 33u);
}

// A re-read charges a marked message that fails as usual but leaves its mark: the next run that fetches new mail
// still fetches it first, whatever its pause, and clears the mark.
TEST_F(CollectScripted, AReReadLeavesTheMarkToComeFirst) {
  settings.limit = 2;
  store({.tried_uid = 30, .retry = {marked_first(waiting(29, T0 - 48h))}});
  play(Script(range(1, 30)).fetch({29, 30}, {29}).logout(), T0, true);
  EXPECT_EQ(inbox().retry, std::vector{marked_first(failed_on(29, T0 - 48h, T0, {"2026-12-15", "2026-12-17"}))});

  auto seen = play(Script(range(1, 31)).fetch({29}, {29}).fetch({31}).logout(), T0 + 5min);
  EXPECT_THAT(std::vector(seen.begin(), seen.begin() + 3),
              ElementsAre("В папке «INBOX» писем: 31", "Новых писем: 1 (UID > 30)", "Повторяю письма с ошибками: 1"));
  EXPECT_EQ(inbox().retry, std::vector{failed_on(29, T0 - 48h, T0 + 5min, {"2026-12-15", "2026-12-17"})});
}

// The state a run writes loads back, whatever UIDs the server lists and however far off the clock is; 0 and numbers
// past 32 bits are no UIDs and are never fetched.
TEST_F(CollectScripted, TheStateARunWritesLoadsBackWhateverTheServerAndTheClockSay) {
  const std::string listed = "0 4294967295 00 4294967296 7 7";
  const std::vector<uint32_t> uids = {7, 4294967295u};
  auto seen = play(Script(listed, SELECTED).fetch(uids, {7, 4294967295u}).logout(), sys_seconds::max());
  EXPECT_EQ(seen[0], "В папке «INBOX» писем: 2");
  const sys_seconds latest = *sber::parse_utc_time("9999-12-31T23:59:59Z");
  EXPECT_EQ(inbox().retry, (std::vector{waiting(7, latest), waiting(4294967295u, latest)}));

  seen = play(Script(listed, SELECTED).fetch(uids, {7, 4294967295u}).logout(), sys_seconds::min());
  const sys_seconds earliest = *sber::parse_utc_time("0000-01-01T00:00:00Z");
  EXPECT_EQ(inbox().retry, (std::vector{failed_on(7, latest, earliest, {"9999-12-31", "0000-01-01"}),
                                        failed_on(4294967295u, latest, earliest, {"9999-12-31", "0000-01-01"})}));

  seen = play(Script(listed, SELECTED).fetch(uids, {7, 4294967295u}).logout(), T0);
  EXPECT_EQ(inbox().tried_uid, 4294967295u);
  EXPECT_EQ(inbox().retry.size(), 2u);
}

// A message is given up after failures on seven different UTC dates, however the clock jumps between them.
TEST_F(CollectScripted, EachUtcDateCountsOnce) {
  const sys_seconds before_midnight = *sber::parse_utc_time("2026-12-17T23:30:00Z");
  store({.tried_uid = 4});
  for (int i = 0; i < 10; ++i) {
    const sys_seconds now = i % 2 == 0 ? before_midnight : before_midnight + 1h;
    play(Script(range(1, 5)).fetch({5}, {5}).logout(), now);
    EXPECT_EQ(report->given_up, 0u) << i;
  }
  EXPECT_EQ(inbox().retry, std::vector{failed_on(5, before_midnight, before_midnight + 1h,
                                                 {"2026-12-17", "2026-12-18"})});

  // Once a year ahead, then on six later dates.
  store({.tried_uid = 4});
  play(Script(range(1, 5)).fetch({5}, {5}).logout(), T0 + 365 * 24h);
  for (int day = 0; day < 6; ++day) {
    play(Script(range(1, 5)).fetch({5}, {5}).logout(), T0 + day * 24h);
    EXPECT_EQ(report->given_up, day == 5 ? 1u : 0u) << day;
  }
  EXPECT_THAT(inbox().retry, IsEmpty());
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
  EXPECT_EQ(inbox().retry, (std::vector{failed_on(11, T0, T0 + 48h, {}), failed_on(12, T0, T0 + 48h, {})}));

  // With room again: 11 is saved; 12 is refused by the server, which counts as its first date.
  fs::remove(blocked);
  play(Script(range(1, 12)).fetch({11, 12}, {12}, statement).logout(), T0 + 50h);
  EXPECT_EQ(report->unsaved, 0u);
  EXPECT_EQ(report->paths.size(), 1u);
  EXPECT_EQ(inbox().retry, std::vector{failed_on(12, T0, T0 + 50h, {"2026-12-19"})});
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

// ---- Newer statements: two versions of one account's statement from 01.12.2026, each stored in one file ----

std::string december(const char* to) {
  return test_support::sample_statement({.date_from = "01.12.2026", .date_to = to});
}
const std::string HALF_MONTH = december("15.12.2026");
const std::string WHOLE_MONTH = december("31.12.2026");

test_support::Attachment attached(std::string name, std::string data) {
  return {.name = std::move(name), .content_type = "text/plain", .data = std::move(data)};
}
std::string mail_of(std::vector<test_support::Attachment> attachments, std::optional<std::string> html = {}) {
  return test_support::build_message({.html = std::move(html), .attachments = std::move(attachments)});
}

const std::string HALF_MAIL = mail_of({attached("st.txt", HALF_MONTH)});
const std::string WHOLE_MAIL = mail_of({attached("st.txt", WHOLE_MONTH)});
// The whole month, then an attachment the intake cannot read.
const std::string WHOLE_THEN_DAMAGED_MAIL =
    mail_of({attached("st.txt", WHOLE_MONTH), attached("b.zip", "PK not an archive")});
// A ZIP of the whole month and a second entry in a method no reader knows.
const std::string WHOLE_THEN_DAMAGED_ZIP_MAIL = mail_of({attached(
    "st.zip", test_support::ZipWriter().deflated("a.txt", WHOLE_MONTH).add({"b.txt", "x", "x", 6, 0}).bytes())});

class NewerStatements : public CollectScripted {
 protected:
  fs::path statement() const { return out_dir / "2026-12-01" / "Сбербанк_40702810938000012345.txt"; }
  std::string kept_line() const { return "  оставляю выписку более нового письма: " + statement().string(); }
  std::optional<std::string> left() const {
    return fs::exists(statement()) ? std::optional(test_support::read_text(statement())) : std::nullopt;
  }
  static std::vector<uint32_t> waiting_uids(const mail::MailboxState& s) {
    std::vector<uint32_t> uids;
    for (const mail::RetryEntry& entry : s.retry) uids.push_back(entry.uid);
    return uids;
  }
};

// However messages fail and come back, the file left is the one that storing them in UID order leaves, and a
// retry that leaves a newer statement in place has dealt with its own.
TEST_F(NewerStatements, TheFileLeftIsTheOneStoringInUidOrderLeaves) {
  struct Fetch {
    uint32_t uid;
    std::optional<std::string> message;  // none: the server refuses the FETCH
  };
  struct Case {
    const char* name;
    mail::MailboxState start;
    std::vector<std::vector<Fetch>> runs;  // two hours apart
    bool removed_before_last_run;
    std::optional<std::string> left;  // none: no file
    std::vector<uint32_t> waiting;
    bool kept_in_last_run;
  } cases[] = {
      {"the older message is refused once", {}, {{{1, {}}, {2, WHOLE_MAIL}}, {{1, HALF_MAIL}}}, false, WHOLE_MONTH,
       {}, true},
      {"the newer message is refused once: its retry replaces the older statement", {},
       {{{1, HALF_MAIL}, {2, {}}}, {{2, WHOLE_MAIL}}}, false, WHOLE_MONTH, {}, false},
      {"both wait, and the newer, with fewer dates, is retried first",
       {.tried_uid = 2, .retry = {waiting(1, T0 - 48h, 2), waiting(2, T0 - 48h, 1)}},
       {{{2, WHOLE_MAIL}, {1, HALF_MAIL}}}, false, WHOLE_MONTH, {}, true},
      {"the newer stores its statement and fails on a damaged second attachment", {},
       {{{1, {}}, {2, WHOLE_THEN_DAMAGED_MAIL}}, {{1, HALF_MAIL}, {2, WHOLE_THEN_DAMAGED_MAIL}}}, false, WHOLE_MONTH,
       {2}, true},
      {"the newer stores its statement and fails on a damaged second entry of its ZIP", {},
       {{{1, {}}, {2, WHOLE_THEN_DAMAGED_ZIP_MAIL}}, {{1, HALF_MAIL}, {2, WHOLE_THEN_DAMAGED_ZIP_MAIL}}}, false,
       WHOLE_MONTH, {2}, true},
      {"the user removed the newer statement: the path stays empty", {},
       {{{1, {}}, {2, WHOLE_MAIL}}, {{1, HALF_MAIL}}}, true, std::nullopt, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_dir / "2026-12-01");
    fs::remove(state_file());
    store(c.start);
    sys_seconds now = T0;
    for (size_t run = 0; run < c.runs.size(); ++run, now += 2h) {
      if (run + 1 == c.runs.size() && c.removed_before_last_run) fs::remove(statement());
      Script script(range(1, 2));
      for (const Fetch& f : c.runs[run]) {
        script.fetch({f.uid}, f.message ? std::set<uint32_t>{} : std::set{f.uid}, f.message.value_or(PLAIN));
      }
      play(script.logout(), now);
    }
    EXPECT_EQ(left(), c.left);
    EXPECT_EQ(c.kept_in_last_run, std::ranges::find(lines, kept_line()) != lines.end())
        << fmt::format("{}", fmt::join(lines, "\n"));
    const mail::MailboxState s = inbox();
    EXPECT_EQ(waiting_uids(s), c.waiting);
    EXPECT_THAT(s.newer, IsEmpty()) << "no lower UID waits";
  }
}

// Today a newer statement stored before the message failed is on disk, and the run says so: the message's line
// names it and the report lists it. The memory keeps it for the waiting older message.
TEST_F(NewerStatements, AFileStoredBeforeTheMessageFailedIsReportedAndRemembered) {
  store({});
  auto seen = play(Script(range(1, 2)).fetch({1}, {1}).fetch({2}, {}, WHOLE_THEN_DAMAGED_ZIP_MAIL).logout(), T0);
  EXPECT_THAT(uid_lines(seen), ElementsAre("Письмо UID 1: " + refused(4) + " — повторю в следующий раз",
                                           "Письмо UID 2: Выписка по счёту",
                                           "Письмо UID 2: не удалось прочитать файл архива: b.txt: неподдерживаемый "
                                           "метод сжатия 6 — повторю в следующий раз"));
  EXPECT_THAT(seen, Contains(EndsWith(" → " + statement().string())));
  EXPECT_THAT(seen, Not(Contains("Новых выписок нет.")));
  EXPECT_THAT(report->paths, ElementsAre(statement()));
  const mail::MailboxState s = inbox();
  EXPECT_EQ(waiting_uids(s), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(s.newer, (std::map<std::string, uint32_t>{{"2026-12-01/Сбербанк_40702810938000012345.txt", 2}}));
}

// The older message holds its statement and a link that fails. With the newer statement kept, its attachment has
// given a statement: the link is not followed, and the message leaves the list.
TEST_F(NewerStatements, ALeftStatementCountsAsGivenSoTheLinksAreNotFollowed) {
  test_support::FakeServer web;
  web.get("/st", std::vector<test_support::Reply>{{404, "нет", "text/plain"}});
  web.start();
  const std::string with_link = mail_of({attached("st.txt", HALF_MONTH)},
                                        fmt::format("<a href=\"http://127.0.0.1:{}/st\">выписка</a>", web.port()));
  store({});
  play(Script(range(1, 2)).fetch({1}, {1}).fetch({2}, {}, WHOLE_MAIL).logout(), T0);
  auto seen = play(Script(range(1, 2)).fetch({1}, {}, with_link).logout(), T0 + 2h);
  EXPECT_THAT(seen, ElementsAre("В папке «INBOX» писем: 2", "Новых писем нет.", "Повторяю письма с ошибками: 1",
                                "Письмо UID 1: Выписка по счёту", kept_line(), "  вложение: st.txt",
                                "Новых выписок нет."));
  EXPECT_THAT(web.requests_to("/st"), IsEmpty());
  EXPECT_EQ(left(), WHOLE_MONTH);
  EXPECT_EQ(inbox(), (mail::MailboxState{.tried_uid = 2, .account = account(settings.port)}));
}

// Whatever UIDs the server lists and whatever the clock says, the state a run writes, its memory of newer
// statements included, loads back.
TEST_F(NewerStatements, TheMemoryARunWritesLoadsBackWhateverTheServerAndTheClockSay) {
  for (const sys_seconds now : {sys_seconds::max(), sys_seconds::min(), T0}) {
    SCOPED_TRACE(now.time_since_epoch().count());
    fs::remove_all(out_dir / "2026-12-01");
    fs::remove(state_file());
    store({});
    const std::string listed = "0 7 4294967295 00 4294967296";
    play(Script(listed, SELECTED).fetch({7}, {7}).fetch({4294967295u}, {}, WHOLE_MAIL).logout(), now);
    const Result<mail::Checkpoint> loaded = mail::Checkpoint::load(state.path());
    ASSERT_TRUE(loaded) << loaded.error();
    const mail::MailboxState s = loaded->mailboxes.at("INBOX");
    EXPECT_EQ(waiting_uids(s), std::vector<uint32_t>{7});
    EXPECT_EQ(s.newer,
              (std::map<std::string, uint32_t>{{"2026-12-01/Сбербанк_40702810938000012345.txt", 4294967295u}}));
  }
}

// Remembered under a name written in Base64, as one that is not UTF-8 is, the statement is protected all the same.
TEST_F(NewerStatements, AMemoryWrittenInBase64Protects) {
  store({.tried_uid = 2, .retry = {waiting(1, T0 - 2h)}});
  fs::create_directories(statement().parent_path());
  test_support::write_text(statement(), WHOLE_MONTH);
  std::string text = test_support::read_text(state_file());
  text.insert(text.rfind('}'), fmt::format(R"(, "newer_statements": {{"INBOX": [{{"file_base64": "{}", "uid": 2}}]}})",
                                           platform::base64_encode("2026-12-01/Сбербанк_40702810938000012345.txt")));
  test_support::write_text(state_file(), text);
  auto seen = play(Script(range(1, 2)).fetch({1}, {}, HALF_MAIL).logout(), T0);
  EXPECT_THAT(seen, Contains(kept_line()));
  EXPECT_EQ(left(), WHOLE_MONTH);
}

// Entries at or below the lowest waiting UID are forgotten, all of them when none waits, and past the bound those
// of the lowest UIDs.
TEST(ForgetNewer, KeepsWhatAWaitingMessageNeedsWithinTheBound) {
  using Memory = std::map<std::string, uint32_t>;
  const Memory some = {{"a", 2}, {"b", 3}, {"c", 4}, {"d", 9}};
  struct Case {
    const char* name;
    std::vector<mail::RetryEntry> retry;
    Memory newer;
    Memory left;
  } cases[] = {
      {"none waits", {}, some, {}},
      {"the lowest waiting UID is 3", {waiting(5, T0), waiting(3, T0)}, some, {{"c", 4}, {"d", 9}}},
      {"the lowest waiting UID is above all", {waiting(9, T0)}, some, {}},
      {"the lowest waiting UID is below all", {waiting(1, T0)}, some, some},
  };
  for (const Case& c : cases) {
    mail::MailboxState s{.retry = c.retry, .newer = c.newer};
    mail::forget_newer(s);
    EXPECT_EQ(s.newer, c.left) << c.name;
  }

  // Past the bound: the lowest UIDs go first, and of one UID the first names.
  mail::MailboxState full{.retry = {waiting(1, T0)}};
  for (uint32_t i = 0; i < mail::MAX_NEWER_STATEMENTS + 3; ++i) full.newer[fmt::format("f/{:05}", i)] = i / 2 + 2;
  mail::forget_newer(full);
  ASSERT_EQ(full.newer.size(), mail::MAX_NEWER_STATEMENTS);
  EXPECT_EQ(full.newer.begin()->first, "f/00003");
  EXPECT_EQ(full.newer.rbegin()->first, fmt::format("f/{:05}", mail::MAX_NEWER_STATEMENTS + 2));
}

// A run forgets what no waiting message needs; a mailbox read afresh forgets it all.
TEST_F(NewerStatements, ARunForgetsWhatNoWaitingMessageNeeds) {
  store({.tried_uid = 9,
         .retry = {waiting(3, T0 - 10min)},
         .uid_validity = 7,
         .newer = {{"2026-12-01/a.txt", 3}, {"2026-12-01/b.txt", 4}}});
  play(Script(range(1, 9)).logout(), T0);
  EXPECT_EQ(inbox().newer, (std::map<std::string, uint32_t>{{"2026-12-01/b.txt", 4}}));

  play(Script(range(1, 3), "* OK [UIDVALIDITY 8] UIDs valid\r\n").fetch({1, 2, 3}).logout(), T0 + 2h);
  EXPECT_THAT(inbox().newer, IsEmpty());
  EXPECT_THAT(lines, Contains(StartsWith("Папка «INBOX» сменилась (UIDVALIDITY 8 вместо 7)")));
}

}  // namespace
