#pragma once
// The widget layer of the window: every tab draws through ui::Ui and nothing else, so the tabs never touch the GUI
// toolkit and tests can read what a frame drew.
//
// A Ui is one drawing area: the widgets it is given are laid out top to bottom, side by side inside row(), or cell
// by cell inside grid(). Containers (row, grid, scroll_area, collapsing, disabled) hand their body a Ui of their
// own. Every widget that takes a value edits it in place and tells whether the user changed it on this frame.
//
// When a Recorder is installed on the toolkit's context (tests only), each widget appends what it drew: its kind,
// text, colour, whether it was enabled, its value and its rectangle on the screen.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/gui_frame.h"

namespace ui {

// An opaque text colour, red, green and blue.
struct Colour {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Colour&, const Colour&) = default;
};

// The four text colours of the window; every other text takes the default colour.
inline constexpr Colour GOLD{255, 215, 0};           // warnings and status lines
inline constexpr Colour GREY{160, 160, 160};         // notes and secondary text
inline constexpr Colour LIGHT_RED{255, 128, 128};    // error lines
inline constexpr Colour LIGHT_GREEN{144, 238, 144};  // good news

struct Rect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  float centre_x() const { return x + width / 2; }
  float centre_y() const { return y + height / 2; }
};

enum class Kind {
  Heading,
  Separator,
  Label,  // plain or coloured text
  Mono,   // monospace text
  Button,
  SmallButton,
  Selectable,
  Checkbox,
  Radio,
  TextField,
  DragInt,
  Combo,      // the closed box; its entries are recorded as ComboItem while the list is open
  ComboItem,
  HoverText,  // the hover text of the widget before it (recorded whether or not the pointer is over it)
  ScrollArea,
  Grid,
  Collapsing,
};

// One recorded widget. `value`: "true"/"false" for check boxes, radio buttons and selectable labels (selected), the
// text of a text field, the number of a drag field, the shown entry of a combo box.
struct Drawn {
  Kind kind = Kind::Label;
  std::string text;  // label, or the id of a text field, drag field, combo box, scroll area or grid
  std::optional<Colour> colour;
  bool enabled = true;
  std::string value;
  std::string hint;   // text fields: the hint text
  bool masked = false;  // text fields: the characters are shown masked (a password)
  Rect rect;          // where it was drawn, in screen points
  bool visible = true;  // false when scrolled out of its area or clipped
};

// What one frame drew, in drawing order.
class Recorder {
 public:
  std::vector<Drawn> items;

  void clear() { items.clear(); }
  // The first widget of that kind whose text equals `text`; nothing when there is none.
  const Drawn* find(Kind kind, std::string_view text) const;
  // The first widget of any kind whose text equals `text`.
  const Drawn* find(std::string_view text) const;
  // True when some widget's text contains `part`.
  bool shows(std::string_view part) const;
  // Every text (labels, values, hints) of the frame, for the font check.
  std::vector<std::string> texts() const;
};

// Installs the recorder on the current toolkit context (nullptr removes it). The caller keeps it alive.
void install_recorder(Recorder* recorder);

class Ui;

// A non-owning reference to a callable, for container bodies.
template <class Signature>
class FnRef;
template <class R, class... Args>
class FnRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef> && std::is_invocable_r_v<R, F&, Args...>)
  FnRef(F&& f)  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

struct TextField {
  std::string_view hint;
  bool password = false;  // masked characters
  float width = 0;        // points; 0 = the toolkit's default
  std::string_view id;    // tells apart fields bound to the same text; usually empty
};

struct DragField {
  long long min = std::numeric_limits<int>::min();
  long long max = std::numeric_limits<int>::max();
  std::string_view suffix;  // shown after the number, e.g. " мин"
  float speed = 1.0f;
  float width = 0;
};

struct ScrollArea {
  std::string_view id;
  float max_height = 0;      // points; 0 = the rest of the area
  bool shrink = true;        // shrink to the content when it is lower than max_height
  bool stick_to_bottom = false;  // stays scrolled to its bottom while lines are added
};

struct Spacing {
  float across = 8;
  float down = 6;
};

enum class Key { N, Enter, Escape, Tab };

class Ui {
 public:
  // The root area of a frame (the caller has opened a window of the toolkit).
  explicit Ui(platform::Frame& frame);

  // The frame's time on the monotonic clock (fixed in tests), and its repaint requests.
  platform::Frame::Clock::time_point now() const { return frame_->now(); }
  void request_repaint() const { frame_->request_repaint(); }

  // Texts.
  void heading(std::string_view text);
  void separator();
  void label(std::string_view text);
  void coloured(Colour colour, std::string_view text);
  void mono(std::string_view text);
  // A hover text for the widget drawn just before.
  void hover_text(std::string_view text);

  // Buttons; true when clicked on this frame.
  bool button(std::string_view text);
  bool small_button(std::string_view text);
  bool selectable(std::string_view text, bool selected);

  // Choices; true when the user changed the value on this frame.
  bool checkbox(std::string_view text, bool& value);
  bool radio(std::string_view text, bool selected);  // true when clicked
  template <class T>
  bool radio_value(T& current, T option, std::string_view text) {
    if (!radio(text, current == option)) return false;
    const bool changed = !(current == option);
    current = option;
    return changed;
  }
  // The entry `selected` of `entries` shown in a box; the list opens on a click. Changes `selected` when the user
  // picks another entry. An index past the list shows the empty text.
  bool combo(std::string_view id, std::span<const std::string> entries, std::size_t& selected, float width = 0);

  // Fields.
  bool text_field(std::string& value, const TextField& options = {});
  template <class T>
    requires std::is_integral_v<T>
  bool drag_int(T& value, const DragField& options = {}) {
    long long wide = static_cast<long long>(value);
    const bool changed = drag_number(wide, options, static_cast<const void*>(&value));
    if (changed) value = static_cast<T>(wide);
    return changed;
  }
  // True when the text field (or other widget) drawn just before lost the keyboard focus on this frame.
  bool last_lost_focus() const;

  // Containers.
  void row(FnRef<void(Ui&)> body);
  // A grid of `columns` columns: each widget (or row) of the body fills the next cell; end_row() starts a new row.
  void grid(std::string_view id, int columns, Spacing spacing, FnRef<void(Ui&)> body);
  void end_row();
  void scroll_area(const ScrollArea& options, FnRef<void(Ui&)> body);
  // A section with a title, closed until the user opens it; its body is indented. True while it is open.
  bool collapsing(std::string_view title, FnRef<void(Ui&)> body);
  // Draws the body greyed out and not clickable unless `enabled`.
  void enabled_scope(bool enabled, FnRef<void(Ui&)> body);

  // Keyboard: true when the key was pressed on this frame with Control held (with_ctrl) or without it.
  bool key_pressed(Key key, bool with_ctrl = false) const;
  void copy_to_clipboard(std::string_view text) const;

  bool enabled() const { return enabled_; }

 private:
  enum class Layout { Vertical, Horizontal, Grid };
  Ui(const Ui& parent, Layout layout);
  bool drag_number(long long& value, const DragField& options, const void* id);
  void place();  // positions the next widget of this area
  void record(Kind kind, std::string_view text, std::optional<Colour> colour = std::nullopt, std::string value = {},
              std::string_view hint = {}) const;

  platform::Frame* frame_;
  Layout layout_ = Layout::Vertical;
  bool first_ = true;
  bool new_row_ = true;
  bool enabled_ = true;
  int next_id_ = 0;
};

// The whole window: a top panel with the id `top_id`, one row high, and the central panel under it, each drawn by
// its body.
void panels(platform::Frame& frame, std::string_view top_id, FnRef<void(Ui&)> top, FnRef<void(Ui&)> central);

}  // namespace ui
