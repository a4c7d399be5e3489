/*
 * Draws each widget through Dear ImGui and, when a Recorder has been installed, also appends a
 * Drawn entry for it with its kind, shown text, colour, enabled state, value, hint, rectangle and
 * visibility. Each widget method first calls place, which puts the widget according to the area's
 * layout: stacked, side by side in a row, or in the next cell of a grid. It then cleans the text,
 * draws it, and records it last, because record reads the rectangle of the item just drawn.
 * Containers hand their body a child Ui with its own layout, while enabled_scope continues the
 * current one. panels splits the main viewport into a fixed-height top window and a central
 * window.
 */
#include "app/ui.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>

#include "platform/gui_fonts.h"
#include "platform/text.h"

namespace ui {

namespace {

// Whatever install_recorder last put into ImGui's IO UserData is read here; null means nothing is
// recorded.
Recorder* installed_recorder() { return static_cast<Recorder*>(ImGui::GetIO().UserData); }

// Widths and heights are given in points; the fonts were built for the display's scale.
float scale() {
  const ImFont* text = platform::font(platform::FontSlot::Text);
  // A text font built at twice TEXT_FONT_SIZE gives 2, so a 120-point field is 240 pixels wide;
  // with no text font loaded, points are pixels.
  return text ? text->FontSize / platform::TEXT_FONT_SIZE : 1.0f;
}

ImU32 colour_u32(Colour colour) { return IM_COL32(colour.r, colour.g, colour.b, 255); }

// A text as the window shows it and the recorder keeps it: each of its lines made one line (platform::one_line), so
// that no character of it (a peer's text, a hand-edited setting, a file name) reaches the window as a control,
// separator or format character. A line end is the program's own: a note or an error with its hint on a line below.
std::string shown_text(std::string_view text) { return platform::one_line_each(text); }

// The toolkit hides everything after "##" in a label; a text from outside (an account name, a profile title) is
// shown whole by putting an invisible zero-width space between the two signs.
std::string shown_label(std::string_view text) {
  std::string label = shown_text(text);
  for (size_t at = label.find("##"); at != std::string::npos; at = label.find("##", at + 4)) {
    label.insert(at + 1, "\u200B");
  }
  return label;
}

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// ImGui calls this when an edit outgrows the buffer; resizing the string and handing back its data
// lets a field hold any length.
int resize_to_text(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* text = static_cast<std::string*>(data->UserData);
    text->resize(static_cast<size_t>(data->BufTextLen));
    data->Buf = text->data();
  }
  return 0;
}

// A printf format for the drag field: the number and the suffix, with the suffix's own '%' signs escaped.
std::string number_format(std::string_view suffix) {
  // A suffix " %" gives "%lld %%", which shows as "5 %".
  std::string format = "%lld";
  for (char c : suffix) {
    format += c;
    if (c == '%') format += '%';
  }
  return format;
}

// Text wraps at the right edge of its area; in a grid cell, whose width comes from its content, it does not.
void wrapped_text(std::string_view text) {
  // A current table means the widget is inside a grid cell.
  const bool wrap = ImGui::GetCurrentTable() == nullptr;
  if (wrap) ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (wrap) ImGui::PopTextWrapPos();
}

}  // namespace

// First match in drawing order, or null when none matches.
const Drawn* Recorder::find(Kind kind, std::string_view text) const {
  for (const Drawn& item : items) {
    if (item.kind == kind && item.text == text) return &item;
  }
  return nullptr;
}

const Drawn* Recorder::find(std::string_view text) const {
  for (const Drawn& item : items) {
    if (item.text == text) return &item;
  }
  return nullptr;
}

// Looks in each item's text only, not in its value or hint.
bool Recorder::shows(std::string_view part) const {
  return std::ranges::any_of(items, [&](const Drawn& item) { return item.text.find(part) != std::string::npos; });
}

// A checkbox yields its label and "true" or "false"; empty texts, values and hints are skipped.
std::vector<std::string> Recorder::texts() const {
  std::vector<std::string> texts;
  for (const Drawn& item : items) {
    for (const std::string* text : {&item.text, &item.value, &item.hint}) {
      if (!text->empty()) texts.push_back(*text);
    }
  }
  return texts;
}

void install_recorder(Recorder* recorder) { ImGui::GetIO().UserData = recorder; }

Ui::Ui(platform::Frame& frame) : frame_(&frame) {}

// Frame and enabled state come from the parent; the layout counters are not copied, so they start
// anew.
Ui::Ui(const Ui& parent, Layout layout) : frame_(parent.frame_), layout_(layout), enabled_(parent.enabled_) {}

// Called before every widget's ImGui call. In a row each widget after the first goes on the same
// line. In a grid, the widget after end_row opens a table row and every widget takes the next
// column.
void Ui::place() {
  switch (layout_) {
    case Layout::Vertical:
      break;
    case Layout::Horizontal:
      if (!first_) ImGui::SameLine();
      break;
    case Layout::Grid:
      if (new_row_) ImGui::TableNextRow();
      new_row_ = false;
      ImGui::TableNextColumn();
      break;
  }
  first_ = false;
}

// Reads the last item's rectangle, so it must follow the ImGui call that drew the widget.
void Ui::record(Kind kind, std::string_view text, std::optional<Colour> colour, std::string value,
                std::string_view hint) const {
  Recorder* recorder = installed_recorder();
  if (!recorder) return;
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  recorder->items.push_back(Drawn{
      .kind = kind,
      .text = std::string(text),
      .colour = colour,
      .enabled = enabled_,
      .value = std::move(value),
      .hint = std::string(hint),
      .rect = Rect{min.x, min.y, max.x - min.x, max.y - min.y},
      .visible = ImGui::IsItemVisible(),
  });
}

void Ui::heading(std::string_view raw) {
  const std::string text = shown_text(raw);
  place();
  ImGui::PushFont(platform::font(platform::FontSlot::Heading));
  wrapped_text(text);
  ImGui::PopFont();
  record(Kind::Heading, text);
}

void Ui::separator() {
  place();
  if (layout_ == Layout::Horizontal) {
    // Inside a row the separator stands upright between widgets.
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  } else {
    ImGui::Separator();
  }
  record(Kind::Separator, "");
}

void Ui::label(std::string_view raw) {
  const std::string text = shown_text(raw);
  place();
  wrapped_text(text);
  record(Kind::Label, text);
}

void Ui::coloured(Colour colour, std::string_view raw) {
  const std::string text = shown_text(raw);
  place();
  ImGui::PushStyleColor(ImGuiCol_Text, colour_u32(colour));
  wrapped_text(text);
  ImGui::PopStyleColor();
  record(Kind::Label, text, colour);
}

void Ui::mono(std::string_view raw) {
  const std::string text = shown_text(raw);
  place();
  ImGui::PushFont(platform::font(platform::FontSlot::Mono));
  wrapped_text(text);
  ImGui::PopFont();
  record(Kind::Mono, text);
}

// Not placed: it attaches to the previous widget. The tooltip shows even on a disabled one, and
// the text is recorded whether or not it is hovered.
void Ui::hover_text(std::string_view raw) {
  const std::string text = shown_text(raw);
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_ForTooltip | ImGuiHoveredFlags_AllowWhenDisabled) &&
      ImGui::BeginTooltip()) {
    wrapped_text(text);
    ImGui::EndTooltip();
  }
  record(Kind::HoverText, text);
}

bool Ui::button(std::string_view text) {
  place();
  // ImGui gets the label with the zero-width spaces, while the recorder keeps the plain shown
  // text, so lookups by visible text still match.
  const bool clicked = ImGui::Button(shown_label(text).c_str());
  record(Kind::Button, shown_text(text));
  return clicked;
}

bool Ui::small_button(std::string_view text) {
  place();
  const bool clicked = ImGui::SmallButton(shown_label(text).c_str());
  record(Kind::SmallButton, shown_text(text));
  return clicked;
}

bool Ui::selectable(std::string_view text, bool selected) {
  place();
  const std::string label = shown_label(text);
  // As wide as its text, so that the next widget of a row stands beside it.
  const ImVec2 size(ImGui::CalcTextSize(label.c_str(), nullptr, true).x, 0.0f);
  const bool clicked = ImGui::Selectable(label.c_str(), selected, ImGuiSelectableFlags_None, size);
  record(Kind::Selectable, shown_text(text), std::nullopt, std::string(bool_text(selected)));
  return clicked;
}

bool Ui::checkbox(std::string_view text, bool& value) {
  place();
  const bool changed = ImGui::Checkbox(shown_label(text).c_str(), &value);
  record(Kind::Checkbox, shown_text(text), std::nullopt, std::string(bool_text(value)));
  return changed;
}

bool Ui::radio(std::string_view text, bool selected) {
  place();
  const bool clicked = ImGui::RadioButton(shown_label(text).c_str(), selected);
  record(Kind::Radio, shown_text(text), std::nullopt, std::string(bool_text(selected)));
  return clicked;
}

bool Ui::combo(std::string_view id, std::span<const std::string> entries, std::size_t& selected, float width) {
  place();
  // An index beyond the entries shows an empty preview.
  const std::string shown = selected < entries.size() ? shown_text(entries[selected]) : std::string();
  if (width > 0) ImGui::SetNextItemWidth(width * scale());
  const std::string combo_id = fmt::format("##{}", id);
  bool changed = false;
  if (ImGui::BeginCombo(combo_id.c_str(), shown.c_str())) {
    for (size_t i = 0; i < entries.size(); ++i) {
      // Pushing the index keeps entries with equal labels distinct.
      ImGui::PushID(static_cast<int>(i));
      const std::string label = shown_label(entries[i]);
      if (ImGui::Selectable(label.c_str(), i == selected)) {
        // Clicking the entry already selected returns false.
        changed = i != selected;
        selected = i;
      }
      // Items are recorded only while the popup is open.
      record(Kind::ComboItem, shown_text(entries[i]), std::nullopt, std::string(bool_text(i == selected)));
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  // The combo itself is recorded under its id, with the preview as its value.
  record(Kind::Combo, id, std::nullopt, shown);
  return changed;
}

bool Ui::text_field(std::string& value, const TextField& options) {
  place();
  // The field's identity is the text it edits, so that it keeps the keyboard focus while rows above it come and go.
  const void* bound = &value;
  const ImGuiID seed = options.id.empty() ? 0 : ImHashStr(options.id.data(), options.id.size());
  ImGui::PushOverrideID(ImHashData(&bound, sizeof bound, seed));
  ImGui::SetNextItemWidth((options.width > 0 ? options.width : 280.0f) * scale());
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize;
  if (options.password) flags |= ImGuiInputTextFlags_Password;
  const std::string hint(options.hint);
  // The buffer size passed counts the terminator slot after capacity(); the resize callback grows
  // the string past it.
  const bool changed = ImGui::InputTextWithHint("##text", hint.c_str(), value.data(), value.capacity() + 1, flags,
                                                resize_to_text, &value);
  ImGui::PopID();
  record(Kind::TextField, options.id, std::nullopt, value, options.hint);
  // Marks the entry that record has just pushed.
  if (Recorder* recorder = installed_recorder(); recorder && options.password) recorder->items.back().masked = true;
  return changed;
}

// Refers to the widget drawn last.
bool Ui::last_lost_focus() const { return ImGui::IsItemDeactivated(); }

bool Ui::drag_number(long long& value, const DragField& options, const void* id) {
  place();
  ImGui::PushID(id);
  const std::string format = number_format(options.suffix);
  const std::string shown = fmt::format("{}{}", value, options.suffix);
  const ImGuiStyle& style = ImGui::GetStyle();
  // The width fits the current text plus frame padding and 12 points, with at least 60 points,
  // unless options.width is set.
  const float fitted = ImGui::CalcTextSize(shown.c_str()).x + style.FramePadding.x * 2 + 12.0f * scale();
  ImGui::SetNextItemWidth(options.width > 0 ? options.width * scale() : std::max(fitted, 60.0f * scale()));
  const long long min = options.min;
  const long long max = options.max;
  // AlwaysClamp keeps typed and dragged values within min and max.
  const bool changed = ImGui::DragScalar("##drag", ImGuiDataType_S64, &value, options.speed, &min, &max,
                                         format.c_str(), ImGuiSliderFlags_AlwaysClamp);
  ImGui::PopID();
  // The suffix is recorded as the hint.
  record(Kind::DragInt, "", std::nullopt, std::to_string(value), options.suffix);
  return changed;
}

void Ui::row(FnRef<void(Ui&)> body) {
  place();
  // Each row gets the next number as its ID scope, so equal labels in different rows do not
  // collide.
  ImGui::PushID(next_id_++);
  ImGui::BeginGroup();
  Ui inner(*this, Layout::Horizontal);
  body(inner);
  ImGui::EndGroup();
  ImGui::PopID();
}

void Ui::grid(std::string_view id, int columns, Spacing spacing, FnRef<void(Ui&)> body) {
  place();
  const float points = scale();
  // Padding applies to each side, so half the spacing is pushed: across 8 gives 4 points a side
  // and 8 between cells.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(spacing.across * points / 2, spacing.down * points / 2));
  const std::string table_id(id);
  // The body runs, and EndTable is called, only when the table begins.
  if (ImGui::BeginTable(table_id.c_str(), columns, ImGuiTableFlags_SizingFixedFit)) {
    Ui inner(*this, Layout::Grid);
    body(inner);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  record(Kind::Grid, id);
}

void Ui::end_row() { new_row_ = true; }

void Ui::scroll_area(const ScrollArea& options, FnRef<void(Ui&)> body) {
  place();
  const float max_height = options.max_height * scale();
  ImVec2 size(0.0f, 0.0f);
  ImGuiChildFlags child_flags = ImGuiChildFlags_None;
  // With shrink, the area grows with its content up to max_height; without it, the height is
  // fixed. A max_height of 0 keeps a zero size, which ImGui treats as filling the space left.
  if (max_height > 0 && options.shrink) {
    child_flags |= ImGuiChildFlags_AutoResizeY;
    ImGui::SetNextWindowSizeConstraints(ImVec2(0.0f, 0.0f), ImVec2(FLT_MAX, max_height));
  } else if (max_height > 0) {
    size.y = max_height;
  }
  const std::string child_id(options.id);
  if (ImGui::BeginChild(child_id.c_str(), size, child_flags)) {
    Ui inner(*this, Layout::Vertical);
    body(inner);
    // Follows new lines only when already scrolled to the bottom, so a user who scrolled up stays
    // where they are.
    if (options.stick_to_bottom && ImGui::GetScrollY() >= ImGui::GetScrollMaxY()) ImGui::SetScrollHereY(1.0f);
  }
  // EndChild must be called whatever BeginChild returned, unlike EndTable.
  ImGui::EndChild();
  record(Kind::ScrollArea, options.id);
}

bool Ui::collapsing(std::string_view title, FnRef<void(Ui&)> body) {
  place();
  const bool open = ImGui::TreeNodeEx(shown_label(title).c_str(), ImGuiTreeNodeFlags_None);
  record(Kind::Collapsing, shown_text(title), std::nullopt, std::string(bool_text(open)));
  if (open) {
    Ui inner(*this, Layout::Vertical);
    body(inner);
    ImGui::TreePop();
  }
  return open;
}

void Ui::enabled_scope(bool enabled, FnRef<void(Ui&)> body) {
  // The body continues this area's layout: it is a scope, not a container.
  Ui inner = *this;
  // A scope nested in a disabled one stays disabled in the record, just as ImGui nests
  // BeginDisabled.
  inner.enabled_ = enabled_ && enabled;
  ImGui::BeginDisabled(!enabled);
  body(inner);
  ImGui::EndDisabled();
  first_ = inner.first_;
  new_row_ = inner.new_row_;
  next_id_ = inner.next_id_;
}

bool Ui::key_pressed(Key key, bool with_ctrl) const {
  ImGuiKey imgui_key = ImGuiKey_None;
  switch (key) {
    case Key::N:
      imgui_key = ImGuiKey_N;
      break;
    case Key::Enter:
      imgui_key = ImGuiKey_Enter;
      break;
    case Key::Escape:
      imgui_key = ImGuiKey_Escape;
      break;
    case Key::Tab:
      imgui_key = ImGuiKey_Tab;
      break;
  }
  // With with_ctrl the key needs Ctrl held; without it Ctrl is not checked. Passing false to
  // IsKeyPressed ignores key repeat.
  if (with_ctrl && !ImGui::GetIO().KeyCtrl) return false;
  return ImGui::IsKeyPressed(imgui_key, false);
}

void Ui::copy_to_clipboard(std::string_view text) const { ImGui::SetClipboardText(std::string(text).c_str()); }

void panels(platform::Frame& frame, std::string_view top_id, FnRef<void(Ui&)> top, FnRef<void(Ui&)> central) {
  const ImGuiViewport& viewport = *ImGui::GetMainViewport();
  const ImGuiStyle& style = ImGui::GetStyle();
  // One line of framed widgets plus the window's padding above and below.
  const float top_height = ImGui::GetTextLineHeight() + style.FramePadding.y * 2 + style.WindowPadding.y * 2;
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);

  const std::string top_name(top_id);
  ImGui::SetNextWindowPos(viewport.WorkPos);
  ImGui::SetNextWindowSize(ImVec2(viewport.WorkSize.x, top_height));
  if (ImGui::Begin(top_name.c_str(), nullptr, flags | ImGuiWindowFlags_NoScrollWithMouse)) {
    Ui area(frame);
    top(area);
  }
  ImGui::End();

  ImGui::SetNextWindowPos(ImVec2(viewport.WorkPos.x, viewport.WorkPos.y + top_height));
  // A viewport shorter than the top panel leaves the central window a height of 0 rather than a
  // negative one.
  ImGui::SetNextWindowSize(ImVec2(viewport.WorkSize.x, std::max(0.0f, viewport.WorkSize.y - top_height)));
  if (ImGui::Begin("##central", nullptr, flags | ImGuiWindowFlags_NoScrollWithMouse)) {
    Ui area(frame);
    central(area);
  }
  ImGui::End();
  ImGui::PopStyleVar();
}

}  // namespace ui
