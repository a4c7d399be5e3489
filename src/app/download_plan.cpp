/*
 * Works out the bank tab's download plan from the settings, the tab's choices and a given today.
 * plan_downloads chooses the profiles, asks day_range for each ticked account's first and last
 * day, and builds the list of days once per distinct range. It then records the places of the days
 * that fall within the account's opening and closing dates. DownloadPlan::tasks turns those places
 * into tasks only when asked.
 */
#include "app/download_plan.h"

#include <map>
#include <utility>

#include "platform/text.h"
#include "store/dates.h"

namespace app {

namespace {

// The entry of `account` in one of a profile's date maps, if any.
const std::string* date_of(const std::map<std::string, std::string>& dates, const std::string& account) {
  // The pointer aims into the map itself, so it stays valid only while that profile's map is left
  // unchanged.
  const auto it = dates.find(account);
  return it == dates.end() ? nullptr : &it->second;
}

// The first and last day of one account's range, before the opening and closing dates are applied.
std::pair<std::string, std::string> day_range(const sber::Profile& profile, const std::string& account,
                                              const PlanChoices& choices, const std::string& today) {
  switch (choices.mode) {
    case DownloadMode::SinceLast: {
      // An account with no recorded export starts at the typed start date, trimmed; otherwise it
      // starts the day after its last export.
      std::string start = day_after_last_export(profile, account, today)
                              .value_or(std::string(platform::trim(choices.start_date)));
      // Only the opening date is applied here, to move the start; plan_downloads later drops the
      // days past the closing date.
      if (const std::string* opened = date_of(profile.open_dates, account); opened && start < *opened) {
        start = *opened;
      }
      return {std::move(start), today};
    }
    case DownloadMode::OneDate: {
      const std::string day(platform::trim(choices.one_date));
      return {day, day};
    }
    case DownloadMode::Period:
      return {std::string(platform::trim(choices.from_date)), std::string(platform::trim(choices.to_date))};
  }
  return {};
}

std::vector<size_t> chosen_profiles(const sber::Settings& settings, bool all_profiles) {
  // When all_profiles is off, the active profile is chosen even without a token or accounts; an
  // out-of-range active index chooses nothing.
  if (all_profiles) return profiles_with_login(settings);
  if (settings.active_profile < settings.profiles.size()) return {static_cast<size_t>(settings.active_profile)};
  return {};
}

}  // namespace

PlanChoices PlanChoices::of(const SberState& state) {
  return PlanChoices{state.mode, state.start_date, state.one_date, state.from_date, state.to_date, state.all_profiles};
}

std::vector<size_t> profiles_with_login(const sber::Settings& settings) {
  std::vector<size_t> indices;
  for (size_t i = 0; i < settings.profiles.size(); ++i) {
    const sber::Profile& profile = settings.profiles[i];
    // A token made only of spaces counts as no login.
    if (!platform::trim(profile.access_token).empty() && !profile.accounts.empty()) indices.push_back(i);
  }
  return indices;
}

std::optional<std::string> day_after_last_export(const sber::Profile& profile, const std::string& account,
                                                 const std::string& today) {
  const std::string* last = date_of(profile.last_downloaded, account);
  if (!last) return std::nullopt;
  // Today is read once for the whole plan, so a recorded text that is no date starts today as well.
  if (!sber::parse_date(*last)) return today;
  return sber::day_after_or_today(*last);
}

std::vector<DownloadTask> DownloadPlan::tasks() const {
  std::vector<DownloadTask> tasks;
  // task_count is the sum of every account's kept places, as plan_downloads keeps it, so this
  // reservation is exact.
  tasks.reserve(task_count);
  for (const Account& account : accounts) {
    for (const std::uint16_t place : account.kept) {
      tasks.push_back(DownloadTask{account.number, (*account.days)[place], account.profile_index});
    }
  }
  return tasks;
}

DownloadPlan plan_downloads(const sber::Settings& settings, const PlanChoices& choices, const std::string& today) {
  DownloadPlan plan;
  // Most accounts share their range (a period, or today's start), so each range is spelt out once per plan.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const std::vector<std::string>>> ranges;
  const std::vector<size_t> chosen = chosen_profiles(settings, choices.all_profiles);
  plan.chosen_profiles = chosen.size();
  for (const size_t index : chosen) {
    const sber::Profile& profile = settings.profiles[index];
    // This counts every listed account, including those that end with no kept days.
    plan.ticked_accounts += profile.accounts.size();
    for (const std::string& number : profile.accounts) {
      auto range = day_range(profile, number, choices, today);
      // Accounts whose first and last texts are equal share one list. For example, in Period mode
      // every account gets the same pair, so day_strings runs once for the whole plan.
      auto known = ranges.find(range);
      if (known == ranges.end()) {
        auto days = std::make_shared<const std::vector<std::string>>(sber::day_strings(range.first, range.second));
        known = ranges.emplace(std::move(range), std::move(days)).first;
      }
      DownloadPlan::Account account{index, number, known->second, {}};
      const std::string* opened = date_of(profile.open_dates, number);
      const std::string* closed = date_of(profile.close_dates, number);
      const std::vector<std::string>& days = *account.days;
      account.kept.reserve(days.size());
      for (size_t place = 0; place < days.size(); ++place) {
        // The texts are compared byte by byte, so a day equal to the opening or closing date is
        // kept.
        if ((opened && days[place] < *opened) || (closed && days[place] > *closed)) continue;
        account.kept.push_back(static_cast<std::uint16_t>(place));  // at most 400 days
      }
      // An account with no kept days still gets an entry in accounts but adds nothing to
      // task_count.
      plan.task_count += account.kept.size();
      plan.accounts.push_back(std::move(account));
    }
  }
  return plan;
}

}  // namespace app
