#pragma once
// Where the program's real window draws a widget, for input sent through the X display (support/ui_display.h): read
// from the same window drawn headless, with the same fonts and size (Xvfb's 96 DPI gives the scale 1).
//
//   const test_support::Spot tab = test_support::window_spot(app::Tab::Home, ui::Kind::Selectable, "📬 Сбор с почты");
//   display.click(*window, tab.x, tab.y);

#include <string_view>

#include "app/app.h"
#include "app/ui.h"

namespace test_support {

// A point of the window, in whole points from its top-left corner.
struct Spot {
  int x = 0;
  int y = 0;
};

// The centre of the widget of that kind and text when the window, made from an empty program folder, shows `tab`;
// throws when the frame does not draw it.
Spot window_spot(app::Tab tab, ui::Kind kind, std::string_view text);

}  // namespace test_support
