/*
 * Tests for app::plan_cli_tasks, which turns saved logins, the parsed options and today's date
 * into an ordered list of downloads. A task is a profile index, an account and a day, and the
 * tasks run by profile, then by account, with each account's days ascending. With no dates an
 * account runs from the day after its last export to today, or just today when it has no readable
 * record. --date beats a period, a period is inclusive, and profiles without a token or outside
 * --profile are left out. --account replaces the accounts of every logged-in profile.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/cli.h"

namespace {

using app::CliOptions;
using app::DownloadTask;

constexpr const char* TODAY = "2024-03-10";
constexpr const char* ACC1 = "40702810000000000001";
constexpr const char* ACC2 = "40702810000000000002";
constexpr const char* ACC9 = "40702810000000000009";

// A bare Profile with a token counts as logged in; last maps an account to the day of its last
// export.
sber::Profile logged_in(std::vector<std::string> accounts, std::map<std::string, std::string> last = {}) {
  sber::Profile p;
  p.access_token = "token";
  p.accounts = std::move(accounts);
  p.last_downloaded = std::move(last);
  return p;
}

sber::Settings with_profiles(std::vector<sber::Profile> profiles) {
  sber::Settings s;
  s.profiles = std::move(profiles);
  return s;
}

struct PlanCase {
  const char* name;
  sber::Settings settings;
  CliOptions options;
  std::vector<DownloadTask> want;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

CliOptions opts(auto&& change) {
  CliOptions o;
  change(o);
  return o;
}

// Each task becomes one «index account date» string, so a mismatch shows as readable text.
std::vector<std::string> tasks_text(const std::vector<DownloadTask>& tasks) {
  std::vector<std::string> out;
  for (const DownloadTask& t : tasks) out.push_back(std::to_string(t.profile_index) + " " + t.account + " " + t.date);
  return out;
}

class PlanCliTasks : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanCliTasks, PlansProfileAccountAndDayInOrder) {
  EXPECT_EQ(tasks_text(app::plan_cli_tasks(GetParam().settings, GetParam().options, TODAY)),
            tasks_text(GetParam().want));
}

// ACC1 last exported on 2024-03-08, so it needs the 9th and the 10th; ACC2 and ACC9 have no record
// and get only today.
const sber::Settings TWO_PROFILES =
    with_profiles({logged_in({ACC1, ACC2}, {{ACC1, "2024-03-08"}}), logged_in({ACC9})});

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanCliTasks,
    ::testing::Values(
        PlanCase{"SinceLastExportOrToday",
                 TWO_PROFILES,
                 {},
                 {{ACC1, "2024-03-09", 0}, {ACC1, "2024-03-10", 0}, {ACC2, "2024-03-10", 0}, {ACC9, "2024-03-10", 1}}},
        PlanCase{"LastExportTodayGivesNothing", with_profiles({logged_in({ACC1}, {{ACC1, TODAY}})}), {}, {}},
        PlanCase{"LastExportNotADateGivesToday",
                 with_profiles({logged_in({ACC1}, {{ACC1, "вчера"}})}),
                 {},
                 {{ACC1, TODAY, 0}}},
        PlanCase{"DateWinsOverThePeriod", TWO_PROFILES, opts([](CliOptions& o) {
                   // An unpadded date is accepted and planned as 2024-03-05.
                   o.date = "2024-3-5";
                   o.from = "2024-01-01";
                   o.to = "2024-01-31";
                 }),
                 {{ACC1, "2024-03-05", 0}, {ACC2, "2024-03-05", 0}, {ACC9, "2024-03-05", 1}}},
        PlanCase{"DateThatIsNoDate", TWO_PROFILES, opts([](CliOptions& o) { o.date = "05.03.2024"; }), {}},
        PlanCase{"Period", with_profiles({logged_in({ACC1}, {{ACC1, "2024-03-08"}})}), opts([](CliOptions& o) {
                   o.from = "2024-02-28";
                   o.to = "2024-03-01";
                 }),
                 {{ACC1, "2024-02-28", 0}, {ACC1, "2024-02-29", 0}, {ACC1, "2024-03-01", 0}}},
        PlanCase{"PeriodBackwards", TWO_PROFILES, opts([](CliOptions& o) {
                   // A from later than to gives no days rather than a reversed range.
                   o.from = "2024-01-10";
                   o.to = "2024-01-01";
                 }),
                 {}},
        PlanCase{"OnlyFromRunsToToday", with_profiles({logged_in({ACC1})}),
                 opts([](CliOptions& o) { o.from = "2024-03-09"; }), {{ACC1, "2024-03-09", 0}, {ACC1, TODAY, 0}}},
        PlanCase{"OnlyToInThePast", TWO_PROFILES, opts([](CliOptions& o) { o.to = "2024-03-01"; }), {}},
        PlanCase{"ProfileIndex", TWO_PROFILES, opts([](CliOptions& o) { o.profile = 1; }), {{ACC9, TODAY, 1}}},
        PlanCase{"ProfileBeyondTheLast", TWO_PROFILES, opts([](CliOptions& o) { o.profile = 2; }), {}},
        PlanCase{"AccountForEveryLoggedInProfile", TWO_PROFILES, opts([](CliOptions& o) {
                   // Neither profile lists this account, yet it is planned once for each, with
                   // that profile's index.
                   o.account = "40817810000000000005";
                   o.date = "2024-03-01";
                 }),
                 {{"40817810000000000005", "2024-03-01", 0}, {"40817810000000000005", "2024-03-01", 1}}},
        PlanCase{"BlankTokenIsNeverUsed",
                 with_profiles({[] {
                                  sber::Profile p = logged_in({ACC1});
                                  // A token of only whitespace counts as none, so this profile is
                                  // skipped while ACC9's profile still runs.
                                  p.access_token = " \t\n";
                                  return p;
                                }(),
                                logged_in({ACC9})}),
                 {},
                 {{ACC9, TODAY, 1}}},
        PlanCase{"BlankTokenEvenWhenNamed", with_profiles({[] {
                                                            sber::Profile p = logged_in({ACC1});
                                                            p.access_token.clear();
                                                            return p;
                                                          }()}),
                 opts([](CliOptions& o) { o.profile = 0; }), {}},
        PlanCase{"NoAccountsNoTasks", with_profiles({logged_in({})}), {}, {}},
        PlanCase{"NoProfiles", with_profiles({}), opts([](CliOptions& o) { o.account = ACC1; }), {}}),
    [](const auto& info) { return info.param.name; });

// A gap longer than 400 days keeps the oldest 400 days, not the newest: counting from 2022-10-28,
// the day after the last export, 400 days end on 2023-12-01, well before today.
TEST(PlanCliTasks, LongSinceTheLastExportTakesTheFirst400Days) {
  // 2022-10-27 is 500 days before 2024-03-10.
  const auto tasks = app::plan_cli_tasks(with_profiles({logged_in({ACC1}, {{ACC1, "2022-10-27"}})}), {}, TODAY);
  ASSERT_EQ(tasks.size(), 400u);
  EXPECT_EQ(tasks.front().date, "2022-10-28");
  EXPECT_EQ(tasks.back().date, "2023-12-01");
}

}  // namespace
