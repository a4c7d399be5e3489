/*
 * Drives a private ImGui context without a renderer: the constructor sets it up with the shared
 * font atlas and a fixed display size, frame() clears the recorder, runs the draw callback at the
 * fixed clock and keeps its repaint request, and the input helpers queue mouse, key and text
 * events before drawing the frames that consume them. ImGui keeps one current context globally, so
 * each method sets this one first.
 */
#include "support/ui_harness.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "platform/gui_fonts.h"

namespace test_support {

namespace {

constexpr float WINDOW_WIDTH = 760;
constexpr float WINDOW_HEIGHT = 560;

// Used only in error messages; "?" answers a value outside the listed kinds.
const char* kind_name(ui::Kind kind) {
  switch (kind) {
    case ui::Kind::Heading: return "Heading";
    case ui::Kind::Separator: return "Separator";
    case ui::Kind::Label: return "Label";
    case ui::Kind::Mono: return "Mono";
    case ui::Kind::Button: return "Button";
    case ui::Kind::SmallButton: return "SmallButton";
    case ui::Kind::Selectable: return "Selectable";
    case ui::Kind::Checkbox: return "Checkbox";
    case ui::Kind::Radio: return "Radio";
    case ui::Kind::TextField: return "TextField";
    case ui::Kind::DragInt: return "DragInt";
    case ui::Kind::Combo: return "Combo";
    case ui::Kind::ComboItem: return "ComboItem";
    case ui::Kind::HoverText: return "HoverText";
    case ui::Kind::ScrollArea: return "ScrollArea";
    case ui::Kind::Grid: return "Grid";
    case ui::Kind::Collapsing: return "Collapsing";
  }
  return "?";
}

}  // namespace

ImFontAtlas& shared_font_atlas() {
  // Never deleted, so it stays valid for every context built on it until the process ends.
  static ImFontAtlas* atlas = [] {
    auto* built = new ImFontAtlas();
    platform::build_font_atlas(*built, 1.0f);
    return built;
  }();
  return *atlas;
}

UiHarness::UiHarness(Draw draw)
    // Any fixed point of the monotonic clock will do; one far from its epoch keeps subtractions positive.
    : draw_(std::move(draw)), now_(platform::Frame::Clock::time_point(std::chrono::hours(24 * 365))) {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  // Given the shared atlas, the context builds no fonts of its own and leaves the atlas intact
  // when destroyed.
  context_ = ImGui::CreateContext(&shared_font_atlas());
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  // No ini or log file, so runs leave nothing on disk and no window layout carries over from an
  // earlier run.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = ImVec2(WINDOW_WIDTH, WINDOW_HEIGHT);
  io.DeltaTime = 1.0f / 60.0f;
  // Every simulated click is a click of its own, never half of a double click.
  io.MouseDoubleClickTime = 0.0f;
  ui::install_recorder(&recorder_);
  // The caller's context is put back, so building a harness does not disturb one already in use.
  if (previous) ImGui::SetCurrentContext(previous);
}

UiHarness::~UiHarness() { ImGui::DestroyContext(context_); }

const ui::Recorder& UiHarness::frame() {
  ImGui::SetCurrentContext(context_);
  ImGui::NewFrame();
  recorder_.clear();
  platform::Frame frame(now_);
  draw_(frame);
  // Kept with the frame's request so idle_frame can count the repaint delay from this frame's
  // time.
  last_frame_ = now_;
  repaint_after_ = frame.repaint_after();
  ImGui::Render();
  return recorder_;
}

const ui::Recorder& UiHarness::frames(int count) {
  for (int i = 0; i < count; ++i) frame();
  return recorder_;
}

const ui::Recorder& UiHarness::idle_frame() {
  if (!repaint_after_) {
    throw std::runtime_error("the last frame asked for no repaint: without input the window draws no further frame");
  }
  // E.g. a frame at T asking for 500 ms: with no advance the next frame draws at T+0.5s; after
  // advance(2s) it draws at T+2s.
  now_ = std::max(now_, last_frame_ + *repaint_after_);
  return frame();
}

const ui::Drawn& UiHarness::get(ui::Kind kind, std::string_view text, std::optional<std::string_view> hint) const {
  for (const ui::Drawn& item : recorder_.items) {
    if (item.kind == kind && item.text == text && (!hint || item.hint == *hint)) return item;
  }
  std::string seen;
  for (const ui::Drawn& item : recorder_.items) {
    seen += fmt::format("\n  {} \"{}\" value=\"{}\" hint=\"{}\"", kind_name(item.kind), item.text, item.value,
                        item.hint);
  }
  // Lists every recorded item so a failing test shows what the frame drew instead.
  throw std::runtime_error(fmt::format("no {} \"{}\"{} in the last frame; it drew:{}", kind_name(kind), text,
                                       hint ? fmt::format(" with hint \"{}\"", *hint) : "", seen));
}

const ui::Recorder& UiHarness::click_at(float x, float y) {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  // As a hand does: the pointer comes to rest over the widget on one frame, the button goes down on the next.
  io.AddMousePosEvent(x, y);
  frame();
  // Set again before each event, as the draw callback run inside frame() may leave another context
  // current.
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().AddMouseButtonEvent(ImGuiMouseButton_Left, true);
  frame();
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().AddMouseButtonEvent(ImGuiMouseButton_Left, false);
  return frame();
}

const ui::Recorder& UiHarness::click(const ui::Drawn& widget) {
  if (!widget.visible) {
    throw std::runtime_error(fmt::format("\"{}\" is not visible and cannot be clicked", widget.text));
  }
  // Copied first: the next frame replaces the record the widget lives in.
  const ui::Rect rect = widget.rect;
  return click_at(rect.centre_x(), rect.centre_y());
}

const ui::Recorder& UiHarness::click(ui::Kind kind, std::string_view text) {
  // A list or window that has just opened shows its content from its second frame on.
  if (!get(kind, text).visible) frame();
  // Looked up again because the extra frame replaced the record the first result pointed into.
  return click(get(kind, text));
}

const ui::Recorder& UiHarness::drag(const ui::Drawn& widget, float dx) {
  const ui::Rect rect = widget.rect;
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().AddMousePosEvent(rect.centre_x(), rect.centre_y());
  frame();
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().AddMouseButtonEvent(ImGuiMouseButton_Left, true);
  frame();
  constexpr int STEPS = 4;
  for (int step = 1; step <= STEPS; ++step) {
    ImGui::SetCurrentContext(context_);
    // Four equal steps: dx = 40 puts the pointer 10, 20, 30 and 40 points right of centre, one
    // frame each.
    ImGui::GetIO().AddMousePosEvent(rect.centre_x() + dx * step / STEPS, rect.centre_y());
    frame();
  }
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().AddMouseButtonEvent(ImGuiMouseButton_Left, false);
  return frame();
}

const ui::Recorder& UiHarness::type_into(const ui::Drawn& field, std::string_view text) {
  click(field);
  return type(text);
}

const ui::Recorder& UiHarness::type(std::string_view text) {
  ImGui::SetCurrentContext(context_);
  // Copied into a std::string because a string_view need not end with a NUL.
  ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
  return frame();
}

const ui::Recorder& UiHarness::key_chord(ImGuiKey modifier, ImGuiKey key) {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  if (modifier != ImGuiKey_None) io.AddKeyEvent(modifier, true);
  io.AddKeyEvent(key, true);
  frame();
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().AddKeyEvent(key, false);
  // The key goes up before the modifier, both in the same frame.
  if (modifier != ImGuiKey_None) ImGui::GetIO().AddKeyEvent(modifier, false);
  return frame();
}

std::string UiHarness::clipboard() const {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(context_);
  const char* text = ImGui::GetClipboardText();
  std::string copied = text ? text : "";
  ImGui::SetCurrentContext(previous);
  return copied;
}

}  // namespace test_support
