#pragma once
// The one application record of the window: the bank part, the mail part, the two demo tabs and the selected tab.
// The window runner builds it once when the window opens and hands it to every frame.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/mail_tab.h"
#include "app/sber_state.h"

namespace platform {
class Frame;
}
namespace ui {
class Ui;
}

namespace app {

// The tabs in the order of the tab bar.
enum class Tab : std::uint8_t {
  Home = 0,
  Statements = 1,
  Accounts = 2,
  SberApi = 3,
  Mail = 4,
  Settings = 5,
};

// State of the statements demo tab.
struct StatementsDemo {
  std::optional<std::filesystem::path> last_file;
  std::optional<std::string> error;
  std::uint32_t created = 0;

  // The "Скачать выписку" action: creates the empty file <program folder>/выписка_<seconds since 1970>.txt
  // (emptying one of that name) and counts it; a failure shows in the error line and changes nothing else.
  void create_file(const std::filesystem::path& program_folder);
};

struct App {
  SberState sber;
  MailTab mail;
  std::string home_name = "мир";  // name greeted by the home tab
  StatementsDemo statements_demo;
  std::uint32_t home_clicks = 0;
  Tab tab = Tab::Home;

  // Builds the record from the settings files of the program folder: the bank client (none when it cannot be
  // built, without a message), the bank settings (an older single-login file is re-saved in the profile layout at
  // once), today in the four date fields, the mail settings. What a load could not take from a settings file (the
  // file, or a secret) is written to the start-up log and kept for the tab that shows that file's settings. The
  // second form takes the program folder.
  static App create();
  static App create(const std::filesystem::path& program_folder);

  // One frame of the window: the first-frame line, a repaint within 20 seconds (at once when an automatic mail
  // collection waits for the next frame), the automatic mail collection, the tab bar and the selected tab.
  void update(platform::Frame& frame);
  // Draws the selected tab in the central panel.
  void show_tab(ui::Ui& ui);
};

}  // namespace app
