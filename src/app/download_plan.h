#pragma once
// The download plan of the bank tab: one task per chosen profile, ticked account and day, worked out from scratch
// on every frame from the settings and the tab's choices, so that the plan line and the download button always
// match what is on screen. Nothing here touches the window, the clock or a file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sber_state.h"
#include "bank/download_task.h"
#include "store/bank_settings.h"

namespace app {

// The tab's choices, the date texts as typed.
struct PlanChoices {
  DownloadMode mode = DownloadMode::SinceLast;
  std::string_view start_date;  // first day of an account that was never exported
  std::string_view one_date;
  std::string_view from_date;
  std::string_view to_date;
  bool all_profiles = true;  // every profile with a login, not only the active one

  static PlanChoices of(const SberState& state);
};

// The plan as the tab shows it on every frame: per chosen account the days that survive its opening and closing
// dates, as places in a list of days that accounts with the same range share. The tasks themselves are spelt out
// only when a batch starts.
struct DownloadPlan {
  struct Account {
    size_t profile_index = 0;
    std::string number;
    std::shared_ptr<const std::vector<std::string>> days;  // every day of the account's range, ascending
    std::vector<std::uint16_t> kept;                         // places in `days` of the days to fetch
  };

  std::vector<Account> accounts;  // in the order profile, account
  size_t task_count = 0;
  size_t ticked_accounts = 0;  // entries of the chosen profiles' account lists, with days or not
  size_t chosen_profiles = 0;

  // One task per account and kept day, in the order profile, account, day.
  std::vector<DownloadTask> tasks() const;
};

// Indices, in list order, of the profiles with a token (non-empty after trimming) and at least one ticked account.
std::vector<size_t> profiles_with_login(const sber::Settings& settings);

// The first day after the account's last export in the profile, `today` when the recorded text is no date, nothing
// when no export is recorded.
std::optional<std::string> day_after_last_export(const sber::Profile& profile, const std::string& account,
                                                 const std::string& today);

// The whole plan. Days come from sber::day_strings (ascending, at most the first 400); then a day before the
// account's opening date or after its closing date is dropped, comparing the texts byte by byte (the closing day
// stays). Since the last export, a start before the opening date moves to the opening date.
DownloadPlan plan_downloads(const sber::Settings& settings, const PlanChoices& choices, const std::string& today);

}  // namespace app
