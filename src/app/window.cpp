#include "app/window.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "app/startup_log.h"
#include "app/tabs/tabs.h"
#include "app/ui.h"
#include "platform/files.h"
#include "platform/gui_runner.h"

namespace app {

namespace {

using namespace std::chrono_literals;

// Without input a frame still comes this often, so the automatic mail collection is looked at.
constexpr auto IDLE_REPAINT = 20s;

}  // namespace

Result<void> run_window() {
  const platform::WindowOptions options{
      .title = std::string(WINDOW_TITLE),
      .width = WINDOW_WIDTH,
      .height = WINDOW_HEIGHT,
  };
  return platform::run_window(options, [] {
    auto app = std::make_shared<App>(App::create());
    return [app](platform::Frame& frame) { app->update(frame); };
  });
}

void App::update(platform::Frame& frame) {
  log_first_frame_once();
  frame.request_repaint_after(IDLE_REPAINT);
  mail.auto_collect(frame.now());
  // A collection due now starts on the next frame, which comes at once: not after the idle repaint when this frame
  // (the first, with software rendering) took longer to draw than the window's settling after input.
  if (mail.next_auto && *mail.next_auto <= frame.now() && !mail.busy) frame.request_repaint();
  ui::panels(
      frame, "tabs", [&](ui::Ui& top) { tab_bar(top, tab); }, [&](ui::Ui& central) { show_tab(central); });
}

void tab_bar(ui::Ui& ui, Tab& selected) {
  ui.row([&](ui::Ui& row) {
    for (size_t i = 0; i < TAB_LABELS.size(); ++i) {
      const Tab tab = static_cast<Tab>(i);
      if (row.selectable(TAB_LABELS[i], selected == tab)) selected = tab;
    }
  });
}

void home_name_row(ui::Ui& ui, std::string& home_name) {
  ui.row([&](ui::Ui& row) {
    row.label("Твоё имя:");
    row.text_field(home_name);
  });
}

void App::show_tab(ui::Ui& ui) {
  switch (tab) {
    case Tab::Home:
      ui.heading("Hello from ledger-hauler!");
      ui.separator();
      home_name_row(ui, home_name);
      if (ui.button("Поздороваться")) ++home_clicks;
      ui.label(fmt::format("Привет, {}! (нажатий: {})", home_name, home_clicks));
      break;
    case Tab::Statements:
      ui.heading("Выписки");
      ui.separator();
      if (ui.button("Скачать выписку")) statements_demo.create_file(mail.program_folder);
      ui.separator();
      if (statements_demo.error) ui.coloured(ui::LIGHT_RED, *statements_demo.error);
      if (statements_demo.last_file) {
        ui.label(fmt::format("Создано файлов: {}", statements_demo.created));
        ui.label(fmt::format("Последний: {}", statements_demo.last_file->string()));
      } else {
        ui.label("Файл ещё не создан");
      }
      break;
    // Each working tab scrolls in an area of its own, so that each keeps its own scroll position.
    case Tab::Accounts:
      ui.scroll_area({.id = "tab_accounts"}, [&](ui::Ui& area) { draw_accounts_tab(area, sber); });
      break;
    case Tab::SberApi:
      ui.scroll_area({.id = "tab_sber_api"}, [&](ui::Ui& area) { draw_sber_api_tab(area, sber); });
      break;
    case Tab::Mail:
      ui.scroll_area({.id = "tab_mail"}, [&](ui::Ui& area) { draw_mail_tab(area, mail); });
      break;
    case Tab::Settings:
      ui.scroll_area({.id = "tab_settings"}, [&](ui::Ui& area) { draw_settings_tab(area, mail); });
      break;
  }
}

void StatementsDemo::create_file(const std::filesystem::path& program_folder) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) {
    error = "системные часы стоят раньше 1970 года";
    return;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const std::filesystem::path path = program_folder / fmt::format("выписка_{}.txt", seconds);
  if (Result<void> written = platform::write_file_atomic(path, ""); !written) {
    error = fmt::format("не удалось создать файл: {}", written.error());
    return;
  }
  ++created;
  last_file = path;
  error.reset();
}

}  // namespace app
