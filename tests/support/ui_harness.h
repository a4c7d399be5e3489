#pragma once
// A headless window for tests: the toolkit's context with the program's real fonts and no renderer, frames drawn on
// a fixed clock, and simulated input (clicks at a drawn widget, typed text, key chords). Every frame records what
// the widget layer (app/ui.h) drew, so a test reads the window as a user would.
//
//   app::App app = ...;
//   test_support::UiHarness window([&](platform::Frame& frame) { app.update(frame); });
//   window.frame();                                            // one frame; window.drawn() is what it drew
//   window.click(ui::Kind::Selectable, "🏦 Sber API");         // hover, press, release: three frames
//   EXPECT_TRUE(window.drawn().find(ui::Kind::Heading, "Выписки 1C из Sber API"));
//   const ui::Drawn& button = window.get(ui::Kind::Button, "📥 Скачать выписки 1C (3)");
//   EXPECT_TRUE(button.enabled);
//   window.type_into(window.get(ui::Kind::TextField, "", "ГГГГ-ММ-ДД"), "2025-03-01");  // by hint
//   window.key_chord(ImGuiMod_Ctrl, ImGuiKey_N);
//   window.advance(std::chrono::minutes(1));                   // the clock of the following frames
//   window.idle_frame();                                       // the next frame the window draws by itself
//
// A widget is found in the last frame's record; `get` throws (failing the test with the list of what was drawn) when
// it is not there. A widget scrolled out of its area (`visible` false) cannot be clicked.

#include <imgui.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui.h"
#include "platform/gui_frame.h"

namespace test_support {

class UiHarness {
 public:
  using Draw = std::function<void(platform::Frame&)>;

  // The window is 760 by 560 points, as the program opens it.
  explicit UiHarness(Draw draw);
  ~UiHarness();
  UiHarness(const UiHarness&) = delete;
  UiHarness& operator=(const UiHarness&) = delete;

  // Draws one frame at the current clock and gives what it drew.
  const ui::Recorder& frame();
  // Draws `count` frames.
  const ui::Recorder& frames(int count);
  // Draws the frame that the window draws next without input, once it has settled: at the repaint the last frame
  // asked for, counted from that frame's time, or at once when the clock has passed it already (an advance() right
  // after a frame stands for the time that frame took to draw). Throws when the last frame asked for none.
  const ui::Recorder& idle_frame();
  const ui::Recorder& drawn() const { return recorder_; }

  // The last frame's widget of that kind and text (and, when given, hint); throws when there is none.
  const ui::Drawn& get(ui::Kind kind, std::string_view text, std::optional<std::string_view> hint = std::nullopt) const;

  // Moves the pointer to the centre of the widget, presses and releases the left button: three frames; the click
  // takes effect on the last one, which drawn() then holds.
  const ui::Recorder& click(const ui::Drawn& widget);
  const ui::Recorder& click(ui::Kind kind, std::string_view text);
  const ui::Recorder& click_at(float x, float y);
  // Presses the left button on the widget, moves the pointer `dx` points across over a few frames and releases it
  // (a drag field changes by its speed per point).
  const ui::Recorder& drag(const ui::Drawn& widget, float dx);
  // Clicks the field and types the text into it (appended to what it holds): four frames.
  const ui::Recorder& type_into(const ui::Drawn& field, std::string_view text);
  // Types into the field that has the keyboard focus: one frame.
  const ui::Recorder& type(std::string_view text);
  // Holds the modifier (e.g. ImGuiMod_Ctrl; ImGuiKey_None for none), presses the key in one frame, releases both
  // in the next one.
  const ui::Recorder& key_chord(ImGuiKey modifier, ImGuiKey key);

  // The clock of the frames: fixed, moved only by advance().
  platform::Frame::Clock::time_point now() const { return now_; }
  void advance(platform::Frame::Clock::duration by) { now_ += by; }

  // The repaint the last frame asked for (from its time), if any.
  std::optional<platform::Frame::Clock::duration> repaint_after() const { return repaint_after_; }
  // The text the window last copied to the clipboard.
  std::string clipboard() const;

 private:
  Draw draw_;
  ImGuiContext* context_ = nullptr;
  ui::Recorder recorder_;
  platform::Frame::Clock::time_point now_;
  platform::Frame::Clock::time_point last_frame_;
  std::optional<platform::Frame::Clock::duration> repaint_after_;
};

// The toolkit's font atlas of the program, built once per test program; shared by every harness.
ImFontAtlas& shared_font_atlas();

}  // namespace test_support
