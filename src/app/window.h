#pragma once
// The window's frame: the tab bar, the two demo tabs and the start of the window itself. The four working tabs have
// a file each under tabs/.

#include <array>
#include <string>
#include <string_view>

#include "app/app.h"
#include "platform/result.h"

namespace ui {
class Ui;
}

namespace app {

inline constexpr std::string_view WINDOW_TITLE = "ledger-hauler";
inline constexpr int WINDOW_WIDTH = 760;
inline constexpr int WINDOW_HEIGHT = 560;

// The tab labels in Tab order.
inline constexpr std::array<std::string_view, 6> TAB_LABELS = {
    "🏠 Главная", "📄 Выписки", "👤 Аккаунты", "🏦 Sber API", "📬 Сбор с почты", "⚙ Настройки",
};

// Opens the window "ledger-hauler" with the application record made from the program folder's settings and runs
// it until the user closes it; an error text when the window cannot be opened.
Result<void> run_window();

// One row of six selectable labels; a click selects its tab.
void tab_bar(ui::Ui& ui, Tab& selected);

// The label "Твоё имя:" and a text field on the name.
void home_name_row(ui::Ui& ui, std::string& home_name);

}  // namespace app
