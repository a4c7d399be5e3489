#include "support/ui_spots.h"

#include <cmath>

#include "support/sandbox.h"
#include "support/ui_harness.h"

namespace test_support {

Spot window_spot(app::Tab tab, ui::Kind kind, std::string_view text) {
  SecretsSandbox sandbox;
  app::App app = app::App::create(sandbox.folder.path());
  app.tab = tab;
  UiHarness window([&](platform::Frame& frame) { app.update(frame); });
  window.frames(2);  // the toolkit places a panel's contents from the second frame on
  const ui::Rect rect = window.get(kind, text).rect;
  return {static_cast<int>(std::lround(rect.centre_x())), static_cast<int>(std::lround(rect.centre_y()))};
}

}  // namespace test_support
