// The download plan of the bank tab as a table: chosen profiles, the days of each mode, the opening and closing
// dates of an account, the 400-day cap and the counts of the plan line.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/download_plan.h"

namespace {

using app::DownloadMode;
using app::PlanChoices;

// A fixed today keeps every plan independent of the clock; SinceLast runs end on this day.
constexpr const char* TODAY = "2024-03-10";
constexpr const char* ACC1 = "40702810000000000001";
constexpr const char* ACC2 = "40702810000000000002";
constexpr const char* ACC9 = "40702810000000000009";

using Dates = std::map<std::string, std::string>;

// Builds a default-constructed Profile, not Profile::defaults(). The three maps are keyed by
// account number and hold the last export, opening and closing dates as plain texts.
sber::Profile profile(std::string token, std::vector<std::string> accounts, Dates last = {}, Dates open = {},
                      Dates close = {}) {
  sber::Profile p;
  p.access_token = std::move(token);
  p.accounts = std::move(accounts);
  p.last_downloaded = std::move(last);
  p.open_dates = std::move(open);
  p.close_dates = std::move(close);
  return p;
}

// Index 0 is the active profile unless a case passes another; an index past the end of the list is
// allowed on purpose.
sber::Settings with_profiles(std::vector<sber::Profile> profiles, uint64_t active = 0) {
  sber::Settings s;
  s.profiles = std::move(profiles);
  s.active_profile = active;
  return s;
}

// PlanChoices takes its fields in order: mode, SinceLast start, single day, period from, period
// to, and the all-profiles flag. Each helper fills only the fields its mode reads. When the flag
// is false, only the active profile is planned.
PlanChoices since_last(std::string_view start, bool all = true) {
  return {DownloadMode::SinceLast, start, "", "", "", all};
}
PlanChoices one_date(std::string_view day, bool all = true) { return {DownloadMode::OneDate, "", day, "", "", all}; }
PlanChoices period(std::string_view from, std::string_view to, bool all = true) {
  return {DownloadMode::Period, "", "", from, to, all};
}

// Same "<profile index> <account> <day>" text that tasks_text makes from a plan, so the two sides
// compare as strings.
std::string task(size_t profile_index, const std::string& account, const std::string& day) {
  return std::to_string(profile_index) + " " + account + " " + day;
}

// ticked counts account entries in the chosen profiles, duplicates included. chosen counts the
// profiles the plan took, which may be fewer than those in the settings.
struct PlanCase {
  const char* name;
  sber::Settings settings;
  PlanChoices choices;
  std::vector<std::string> tasks;  // "<profile index> <account> <day>"
  size_t ticked = 0;
  size_t chosen = 0;
};

// Makes gtest print only the case name instead of dumping the Settings bytes of a failing case.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> tasks_text(const std::vector<app::DownloadTask>& tasks) {
  std::vector<std::string> out;
  for (const app::DownloadTask& t : tasks) out.push_back(std::to_string(t.profile_index) + " " + t.account + " " + t.date);
  return out;
}

class PlanDownloads : public ::testing::TestWithParam<PlanCase> {};

// The tasks must come grouped by profile index, then by the account's place in the profile, then
// day by day upwards; the counters are checked against the same case.
TEST_P(PlanDownloads, PlansProfileAccountAndDayInOrder) {
  const PlanCase& c = GetParam();
  const app::DownloadPlan plan = app::plan_downloads(c.settings, c.choices, TODAY);
  EXPECT_EQ(tasks_text(plan.tasks()), c.tasks);
  EXPECT_EQ(plan.task_count, c.tasks.size());
  EXPECT_EQ(plan.ticked_accounts, c.ticked);
  EXPECT_EQ(plan.chosen_profiles, c.chosen);
}

// Rules shown by the cases: with all profiles, a profile is taken only with a non-blank token and
// at least one account. The active profile alone is taken even without a login. SinceLast starts
// the day after the last export, or at the start text when there is none. That start is raised to
// the opening date and the end lowered to the closing date, compared as texts. For example, ACC1
// exported on 2024-03-08 gets 03-09 and 03-10, and ACC2, with no export, starts at 2024-03-09.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanDownloads,
    ::testing::Values(
        PlanCase{"NoProfile", with_profiles({}), since_last(TODAY), {}, 0, 0},
        PlanCase{"NoProfileActiveOnly", with_profiles({}), since_last(TODAY, false), {}, 0, 0},
        PlanCase{"AllProfilesButNobodyLoggedInAndTicked",
                 with_profiles({profile("token", {}), profile(" \t ", {ACC1}), profile("", {ACC2})}),
                 since_last(TODAY), {}, 0, 0},
        PlanCase{"AllProfilesTakesOnlyThoseWithLoginAndAccounts",
                 with_profiles({profile("", {ACC1}), profile("t1", {ACC1, ACC2}), profile("t2", {}),
                                profile("t3", {ACC9})}),
                 one_date("2024-03-05"),
                 {task(1, ACC1, "2024-03-05"), task(1, ACC2, "2024-03-05"), task(3, ACC9, "2024-03-05")}, 3, 2},
        PlanCase{"ActiveProfileWithoutLoginIsStillPlanned",
                 with_profiles({profile("t", {ACC9}), profile("", {ACC1, ACC2})}, 1), one_date(" 2024-03-05 ", false),
                 {task(1, ACC1, "2024-03-05"), task(1, ACC2, "2024-03-05")}, 2, 1},
        PlanCase{"ActiveIndexOutsideTheListChoosesNothing", with_profiles({profile("t", {ACC1})}, 3),
                 one_date(TODAY, false), {}, 0, 0},
        PlanCase{"SinceLastExportUpToToday",
                 with_profiles({profile("t", {ACC1, ACC2}, {{ACC1, "2024-03-08"}})}), since_last("2024-03-09"),
                 {task(0, ACC1, "2024-03-09"), task(0, ACC1, "2024-03-10"), task(0, ACC2, "2024-03-09"), task(0, ACC2, "2024-03-10")},
                 2, 1},
        PlanCase{"LastExportTodayGivesNothing", with_profiles({profile("t", {ACC1}, {{ACC1, TODAY}})}),
                 since_last("2024-01-01"), {}, 1, 1},
        PlanCase{"LastExportThatIsNoDateGivesToday", with_profiles({profile("t", {ACC1}, {{ACC1, "вчера"}})}),
                 since_last("2024-01-01"), {task(0, ACC1, "2024-03-10")}, 1, 1},
        PlanCase{"NoExportAndAnEmptyStartGivesNothing", with_profiles({profile("t", {ACC1})}), since_last(""), {},
                 1, 1},
        PlanCase{"NoExportAndAMalformedStartGivesNothing", with_profiles({profile("t", {ACC1})}),
                 since_last("09.03.2024"), {}, 1, 1},
        PlanCase{"AnEmptyStartSortsBeforeTheOpeningDate",
                 with_profiles({profile("t", {ACC1}, {}, {{ACC1, "2024-03-09"}})}), since_last("  "),
                 {task(0, ACC1, "2024-03-09"), task(0, ACC1, "2024-03-10")}, 1, 1},
        PlanCase{"AMalformedStartBeforeTheOpeningDateStartsThere",
                 with_profiles({profile("t", {ACC1}, {}, {{ACC1, "2024-03-10"}})}), since_last("1.1.2024"),
                 {task(0, ACC1, "2024-03-10")}, 1, 1},
        PlanCase{"AMalformedStartAfterTheOpeningDateGivesNothing",
                 with_profiles({profile("t", {ACC1}, {}, {{ACC1, "2024-03-09"}})}), since_last("вчера"), {}, 1, 1},
        PlanCase{"OpeningDateLaterThanTheLastExport",
                 with_profiles({profile("t", {ACC1}, {{ACC1, "2024-01-01"}}, {{ACC1, "2024-03-09"}})}),
                 since_last("2023-01-01"), {task(0, ACC1, "2024-03-09"), task(0, ACC1, "2024-03-10")}, 1, 1},
        PlanCase{"ClosingDateInThePastKeepsTheClosingDay",
                 with_profiles({profile("t", {ACC1}, {}, {}, {{ACC1, "2024-03-08"}})}), since_last("2024-03-07"),
                 {task(0, ACC1, "2024-03-07"), task(0, ACC1, "2024-03-08")}, 1, 1},
        PlanCase{"PeriodCutByOpeningAndClosingDates",
                 with_profiles({profile("t", {ACC1, ACC2}, {}, {{ACC1, "2024-02-28"}}, {{ACC2, "2024-02-27"}})}),
                 period("2024-02-26", "2024-02-29"),
                 {task(0, ACC1, "2024-02-28"), task(0, ACC1, "2024-02-29"), task(0, ACC2, "2024-02-26"), task(0, ACC2, "2024-02-27")},
                 2, 1},
        PlanCase{"OneDateBeforeTheOpeningDate", with_profiles({profile("t", {ACC1}, {}, {{ACC1, "2024-03-06"}})}),
                 one_date("2024-03-05"), {}, 1, 1},
        PlanCase{"OneDateThatIsNoDate", with_profiles({profile("t", {ACC1})}), one_date("5 марта"), {}, 1, 1},
        PlanCase{"PeriodRunningBackwards", with_profiles({profile("t", {ACC1})}), period("2024-03-02", "2024-03-01"),
                 {}, 1, 1},
        // Texts, not dates: a shorter text that begins the other sorts first, so an opening "date" with a time
        // part lies after its own day, and an opening month lies before its first day.
        PlanCase{"DatesCompareAsBytes",
                 with_profiles({profile("t", {ACC1, ACC2}, {}, {{ACC1, "2024-03-02T00:00:00"}, {ACC2, "2024-03"}})}),
                 period("2024-02-29", "2024-03-03"),
                 {task(0, ACC1, "2024-03-03"), task(0, ACC2, "2024-03-01"), task(0, ACC2, "2024-03-02"), task(0, ACC2, "2024-03-03")},
                 2, 1},
        PlanCase{"ADuplicateEntryCountsAndPlansTwice", with_profiles({profile("t", {ACC1, ACC1})}),
                 one_date(TODAY), {task(0, ACC1, "2024-03-10"), task(0, ACC1, "2024-03-10")}, 2, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// 2023-01-01 to 2024-05-14 is 500 days, also running past TODAY. The cap keeps 400 per account:
// 2023 has 365 days, so day 366 is 2024-01-01, day 396 is 2024-01-31 and day 400 is 2024-02-04.
TEST(PlanDownloads, APeriodOf500DaysPlansTheFirst400DaysOfEveryAccount) {
  const sber::Settings settings = with_profiles({profile("t", {ACC1, ACC2}), profile("u", {ACC9})});
  const app::DownloadPlan plan = app::plan_downloads(settings, period("2023-01-01", "2024-05-14"), TODAY);
  const std::vector<app::DownloadTask> tasks = plan.tasks();
  // Three accounts across two profiles, each capped to 400 days, give 1200 tasks, and task_count
  // counts the capped tasks, not the 1500 asked for.
  ASSERT_EQ(tasks.size(), 3u * 400);
  EXPECT_EQ(plan.task_count, 3u * 400);
  // Each account's block of 400 starts at the period's first day and ends on the capped day, so no
  // account borrows days from another.
  for (size_t account = 0; account < 3; ++account) {
    EXPECT_EQ(tasks[account * 400].date, "2023-01-01");
    EXPECT_EQ(tasks[account * 400 + 399].date, "2024-02-04");
  }
  // The last block belongs to ACC9, the only account of profile 1, which confirms profile order
  // after account order.
  EXPECT_EQ(tasks.back().account, ACC9);
  EXPECT_EQ(tasks.back().profile_index, 1u);
  EXPECT_EQ(plan.ticked_accounts, 3u);
  EXPECT_EQ(plan.chosen_profiles, 2u);
}

// Indices of profiles with a token that is not blank after trimming and at least one account. " t
// " counts, "  " does not, and a profile with a token but no accounts is left out.
TEST(PlanDownloads, ProfilesWithLogin) {
  const sber::Settings settings =
      with_profiles({profile("t", {ACC1}), profile("  ", {ACC1}), profile("t", {}), profile(" t ", {ACC2})});
  EXPECT_EQ(app::profiles_with_login(settings), (std::vector<size_t>{0, 3}));
}

}  // namespace
