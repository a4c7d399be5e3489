// The tab "🏦 Sber API": logins and accounts to download, the days to fetch, the download button and the outcome of
// the last batch. The plan is rebuilt on every frame, so the plan line and the button always match the choices.
// A row only changes fields; what a click asks for beyond that (a save, a request to the bank, a job, the file
// manager) is carried out right after the row.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "app/download_plan.h"
#include "app/sber_download.h"
#include "app/sber_state.h"
#include "app/tabs/tabs.h"
#include "app/ui.h"
#include "platform/desktop.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "store/dates.h"

namespace app {

namespace {

constexpr size_t SHOWN_ERRORS = 10;
constexpr float DATE_FIELD_WIDTH = 120;

// Exactly 20 ASCII digits once the blanks around them are gone.
bool is_account_number(std::string_view text) {
  return text.size() == 20 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

void remove_number(std::vector<std::string>& numbers, const std::string& number) { std::erase(numbers, number); }

// The combo box entries: each profile's label, marked when it has no login.
std::vector<std::string> profile_labels(const sber::Settings& settings) {
  std::vector<std::string> labels;
  labels.reserve(settings.profiles.size());
  for (const sber::Profile& profile : settings.profiles) {
    labels.push_back(fmt::format("{}{}", profile.label(), profile.has_login() ? "" : " (нет входа)"));
  }
  return labels;
}

// One entry per label, its value the profile's index; true when the user picked another one.
bool profile_combo_items(ui::Ui& ui, const std::vector<std::string>& labels, size_t& selected) {
  return ui.combo("active_profile", labels, selected, 360);
}

// True when the user chose another profile, which is then the active one.
bool profile_selector(ui::Ui& ui, sber::Settings& settings) {
  bool chosen = false;
  ui.row([&](ui::Ui& row) {
    row.label("Аккаунт:");
    const std::vector<std::string> labels = profile_labels(settings);
    size_t selected = labels.empty() ? 0 : std::min<size_t>(settings.active_profile, labels.size() - 1);
    if (!profile_combo_items(row, labels, selected)) return;
    settings.active_profile = selected;
    chosen = true;
  });
  return chosen;
}

// Another profile was chosen: save, and list its accounts when it has a login.
void profile_chosen(SberState& state) {
  state.save_settings();
  if (state.settings.current_profile().has_login()) state.refresh_accounts();
}

// The accounts of the latest list, then the ticked numbers that are not in it; true when a tick changed.
bool account_checkboxes(ui::Ui& ui, SberState& state, const std::vector<std::string>& ticked) {
  bool changed = false;
  for (const sber::Account& account : state.accounts) {
    const std::string text =
        account.label == account.number ? account.number : fmt::format("{} — {}", account.number, account.label);
    bool on = std::ranges::find(ticked, account.number) != ticked.end();
    if (!ui.checkbox(text, on)) continue;
    std::vector<std::string>& numbers = state.settings.active_profile_mut().accounts;
    if (on) {
      numbers.push_back(account.number);
    } else {
      remove_number(numbers, account.number);
    }
    changed = true;
  }
  for (const std::string& number : ticked) {
    const bool listed = std::ranges::any_of(state.accounts, [&](const sber::Account& a) { return a.number == number; });
    if (listed) continue;
    bool on = true;
    if (!ui.checkbox(fmt::format("{}  (добавлен вручную)", number), on) || on) continue;
    remove_number(state.settings.active_profile_mut().accounts, number);
    changed = true;
  }
  return changed;
}

// True when "🔄 Обновить счета" was clicked.
bool refresh_accounts_row(ui::Ui& ui, const sber::Settings& settings) {
  bool clicked = false;
  ui.row([&](ui::Ui& row) {
    clicked = row.button("🔄 Обновить счета");
    row.coloured(ui::GREY, fmt::format("выбрано: {}", settings.current_profile().accounts.size()));
  });
  return clicked;
}

// What the manual account row changed in the list, to be saved after it.
enum class ListChange { None, Added, Cleared };

ListChange manual_account_row(ui::Ui& ui, SberState& state) {
  ListChange change = ListChange::None;
  ui.row([&](ui::Ui& row) {
    row.label("Добавить счёт:");
    row.text_field(state.manual_account, {.hint = "20 цифр", .width = 200});
    const std::string number(platform::trim(state.manual_account));
    row.enabled_scope(is_account_number(number), [&](ui::Ui& scope) {
      if (!scope.button("➕ в список")) return;
      std::vector<std::string>& numbers = state.settings.active_profile_mut().accounts;
      if (std::ranges::find(numbers, number) == numbers.end()) numbers.push_back(number);
      state.manual_account.clear();
      change = ListChange::Added;
    });
    if (row.button("Очистить список")) {
      state.settings.active_profile_mut().accounts.clear();
      change = ListChange::Cleared;
    }
  });
  return change;
}

void save_list_change(SberState& state, ListChange change) {
  if (change == ListChange::Added) state.save();
  if (change == ListChange::Cleared) (void)state.write_settings();  // a failure is not shown
}

void download_mode_radio(ui::Ui& ui, DownloadMode& mode) {
  ui.row([&](ui::Ui& row) {
    row.label("Что качать:");
    row.radio_value(mode, DownloadMode::SinceLast, "с последней выгрузки");
    row.radio_value(mode, DownloadMode::OneDate, "одну дату");
    row.radio_value(mode, DownloadMode::Period, "период");
  });
}

void date_field(ui::Ui& ui, std::string& date) {
  ui.text_field(date, {.hint = "ГГГГ-ММ-ДД", .width = DATE_FIELD_WIDTH});
}

void start_date_field(ui::Ui& ui, std::string& start_date) {
  ui.row([&](ui::Ui& row) {
    row.label("если выгрузки не было — начать с:");
    date_field(row, start_date);
  });
}

void one_date_field(ui::Ui& ui, std::string& one_date) {
  ui.row([&](ui::Ui& row) {
    row.label("Дата:");
    date_field(row, one_date);
  });
}

void period_fields(ui::Ui& ui, std::string& from_date, std::string& to_date) {
  ui.row([&](ui::Ui& row) {
    row.label("с:");
    date_field(row, from_date);
    row.label("по:");
    date_field(row, to_date);
  });
}

// The folder as the line shows it (worked out again only when its settings change); true when "Открыть" was
// clicked.
bool output_folder_line(ui::Ui& ui, const std::filesystem::path& folder) {
  bool open = false;
  ui.row([&](ui::Ui& row) {
    row.label("📂 Папка выписок:");
    row.mono(platform::from_utf8_lossy(platform::path_text(folder)));
    open = row.button("Открыть");
    row.coloured(ui::GREY, "(меняется на вкладке ⚙ Настройки)");
  });
  return open;
}

void open_statements_folder(const SberState& state) {
  // Neither a folder that cannot be made nor a file manager that does not start is reported.
  const std::filesystem::path folder = state.settings.output_folder(state.program_folder);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  (void)platform::open_folder(folder);
}

// True when the button was clicked. It stays disabled while a job runs, a login as well as a download.
bool download_button(ui::Ui& ui, bool busy, const DownloadPlan& plan) {
  bool clicked = false;
  ui.enabled_scope(plan.task_count > 0 && !busy, [&](ui::Ui& scope) {
    clicked = scope.button(fmt::format("📥 Скачать выписки 1C ({})", plan.task_count));
  });
  return clicked;
}

void error_list(ui::Ui& ui, const std::vector<std::pair<std::string, std::string>>& errors) {
  for (size_t i = 0; i < errors.size() && i < SHOWN_ERRORS; ++i) {
    ui.coloured(ui::LIGHT_RED, fmt::format("{}: {}", errors[i].first, errors[i].second));
  }
  if (errors.size() > SHOWN_ERRORS) {
    ui.coloured(ui::GREY, fmt::format("…и ещё {} ошибок", errors.size() - SHOWN_ERRORS));
  }
}

void file_list(ui::Ui& ui, const std::vector<std::filesystem::path>& files) {
  for (const std::filesystem::path& file : files) ui.mono(platform::from_utf8_lossy(platform::path_text(file.filename())));
}

}  // namespace

void draw_sber_api_tab(ui::Ui& ui, SberState& state) {
  state.poll_jobs();
  sber::Settings& settings = state.settings;
  ui.heading("Выписки 1C из Sber API");
  ui.separator();
  if (settings.profiles.empty()) {
    ui.coloured(ui::GOLD, "Нет аккаунтов — сначала добавьте и войдите на вкладке «👤 Аккаунты».");
    return;
  }

  if (profile_selector(ui, settings)) profile_chosen(state);
  if (!settings.current_profile().has_login()) {
    ui.coloured(ui::GOLD, "У этого аккаунта нет входа — войдите на вкладке «👤 Аккаунты».");
  }
  ui.separator();
  ui.label(fmt::format("Счета аккаунта «{}»:", settings.current_profile().label()));
  if (state.accounts.empty()) ui.coloured(ui::GREY, "Счета не загружены — нажмите «Обновить счета».");
  const std::vector<std::string> ticked = settings.current_profile().accounts;
  bool ticks_changed = false;
  ui.scroll_area({.id = "sber_accounts_list", .max_height = 180},
                 [&](ui::Ui& area) { ticks_changed = account_checkboxes(area, state, ticked); });
  if (ticks_changed) state.save();
  if (refresh_accounts_row(ui, settings)) state.refresh_accounts();
  save_list_change(state, manual_account_row(ui, state));

  ui.separator();
  download_mode_radio(ui, state.mode);
  switch (state.mode) {
    case DownloadMode::SinceLast:
      ui.coloured(ui::GREY, "По каждому счёту — со следующего дня после последней успешной выгрузки по сегодня.");
      start_date_field(ui, state.start_date);
      break;
    case DownloadMode::OneDate:
      one_date_field(ui, state.one_date);
      break;
    case DownloadMode::Period:
      period_fields(ui, state.from_date, state.to_date);
      break;
  }
  ui.checkbox("не перекачивать файлы, которые уже есть в папке", settings.skip_existing);
  ui.checkbox("качать по всем аккаунтам (у которых есть вход), а не только по активному", state.all_profiles);
  if (output_folder_line(ui, state.statements_folder())) open_statements_folder(state);

  const DownloadPlan plan = plan_downloads(settings, PlanChoices::of(state), sber::today());
  if (download_button(ui, state.busy(), plan)) start_download(state, plan.tasks());
  if (plan.ticked_accounts == 0) {
    ui.coloured(ui::GREY, "Отметьте хотя бы один счёт галочкой.");
  } else if (plan.task_count == 0) {
    ui.coloured(ui::GREY, "Список дат пуст — проверьте формат дат (ГГГГ-ММ-ДД) и порядок «с … по …».");
  } else {
    ui.coloured(ui::GREY, fmt::format("к скачиванию: {} счёт(ов) в {} аккаунт(ах) → {} запрос(ов)",
                                      plan.ticked_accounts, plan.chosen_profiles, plan.task_count));
  }

  if (!state.status.empty()) ui.coloured(ui::GOLD, state.status);
  if (state.kept_aside) ui.coloured(ui::GOLD, *state.kept_aside);
  if (!state.skipped.empty()) {
    ui.coloured(ui::GREY, fmt::format("пропущено (файл уже есть): {}", state.skipped.size()));
  }
  if (!state.errors.empty()) {
    ui.separator();
    ui.coloured(ui::LIGHT_RED, "Ошибки по счетам:");
    ui.scroll_area({.id = "sber_errors", .max_height = 140}, [&](ui::Ui& area) { error_list(area, state.errors); });
  }
  ui.separator();
  if (!state.files.empty()) {
    ui.label(fmt::format("Скачано файлов: {}", state.files.size()));
    ui.scroll_area({.id = "sber_files", .max_height = 120}, [&](ui::Ui& area) { file_list(area, state.files); });
  } else {
    ui.label("Файлы ещё не скачаны. Выписки сохраняются в папку программы.");
  }
  if (state.error) ui.coloured(ui::LIGHT_RED, *state.error);
}

}  // namespace app
