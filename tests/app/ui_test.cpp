// The widget layer, driven through the headless window: what each widget records, and that simulated input reaches
// it as a user's would.

#include "app/ui.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui_fonts.h"
#include "support/ui_harness.h"

namespace {

using test_support::UiHarness;
using ui::Kind;

// Draws `body` in the central panel of a headless window.
template <class Body>
UiHarness window_of(Body& body) {
  // The body is captured by reference, so it must outlive the harness. The side panel is left
  // empty, and the body is drawn in the central area.
  return UiHarness([&body](platform::Frame& frame) {
    ui::panels(frame, "tabs", [](ui::Ui&) {}, [&body](ui::Ui& area) { body(area); });
  });
}

TEST(Ui, ButtonCountsClicksAndADisabledOneIgnoresThem) {
  int clicks = 0;
  bool enabled = true;
  auto body = [&](ui::Ui& area) {
    // When enabled is false, the button is drawn disabled inside this scope.
    area.enabled_scope(enabled, [&](ui::Ui& scope) {
      if (scope.button("Нажми")) ++clicks;
    });
  };
  UiHarness window = window_of(body);
  // Clicks look up the drawn item, so a frame must be drawn before the first click.
  window.frame();
  window.click(Kind::Button, "Нажми");
  window.click(Kind::Button, "Нажми");
  EXPECT_EQ(clicks, 2);
  EXPECT_TRUE(window.drawn().find(Kind::Button, "Нажми")->enabled);

  enabled = false;
  // The frame records the disabled state; the click after it is ignored and the count stays at 2.
  window.frame();
  EXPECT_FALSE(window.drawn().find(Kind::Button, "Нажми")->enabled);
  window.click(Kind::Button, "Нажми");
  EXPECT_EQ(clicks, 2);
}

TEST(Ui, TextsKeepTheirColoursAndFonts) {
  auto body = [](ui::Ui& area) {
    area.heading("Заголовок");
    area.label("обычный");
    area.coloured(ui::LIGHT_RED, "ошибка");
    area.mono("C:/путь/файл.txt");
  };
  UiHarness window = window_of(body);
  const ui::Recorder& drawn = window.frame();
  // A plain label records no colour at all, not a default value.
  EXPECT_EQ(drawn.find(Kind::Label, "обычный")->colour, std::nullopt);
  EXPECT_EQ(drawn.find(Kind::Label, "ошибка")->colour, ui::LIGHT_RED);
  // The heading is drawn larger than the label.
  EXPECT_GT(drawn.find(Kind::Heading, "Заголовок")->rect.height, drawn.find(Kind::Label, "обычный")->rect.height);
  EXPECT_NE(drawn.find(Kind::Mono, "C:/путь/файл.txt"), nullptr);
}

TEST(Ui, ALabelWithTheToolkitsIdMarkIsShownWhole) {
  auto body = [](ui::Ui& area) {
    area.button("a");
    area.button("a##b");
  };
  UiHarness window = window_of(body);
  const ui::Recorder& drawn = window.frame();
  // The wider button shows that "##b" is drawn as text rather than cut off as an id.
  EXPECT_GT(drawn.find(Kind::Button, "a##b")->rect.width, drawn.find(Kind::Button, "a")->rect.width);
}

// Whatever a text holds, each of its lines is drawn as one line: control, separator and format characters show as
// escapes; a line end stays the program's own line break; an escape that is there already stays as it is.
TEST(Ui, TextsShowHiddenCharactersAsEscapes) {
  // This holds terminal escapes, a bell, a carriage return, a line separator and a direction
  // override before a newline, then text that already reads as an escape.
  const std::string hostile = "Evil\x1b[2J\x1b]0;pwned\x07\r\u2028\u202Etxt.exe\nМожно \\x1b";
  // Each hidden character becomes an escape, with the direction override in lower case. The
  // newline stays a line break, and the escape that was already there stays as it is.
  const std::string shown = "Evil\\x1b[2J\\x1b]0;pwned\\x07\\r\\u2028\\u202etxt.exe\nМожно \\x1b";
  auto body = [&](ui::Ui& area) {
    area.heading("h " + hostile);
    area.label("l " + hostile);
    area.coloured(ui::GOLD, "c " + hostile);
    area.mono("m " + hostile);
    area.button("b " + hostile);
    // Every text widget, buttons and selectables included, goes through the same escaping.
    area.selectable("s " + hostile, false);
  };
  UiHarness window = window_of(body);
  const ui::Recorder& drawn = window.frame();
  EXPECT_NE(drawn.find(Kind::Heading, "h " + shown), nullptr);
  EXPECT_NE(drawn.find(Kind::Label, "l " + shown), nullptr);
  EXPECT_EQ(drawn.find(Kind::Label, "c " + shown)->colour, ui::GOLD);
  EXPECT_NE(drawn.find(Kind::Mono, "m " + shown), nullptr);
  EXPECT_NE(drawn.find(Kind::Button, "b " + shown), nullptr);
  EXPECT_NE(drawn.find(Kind::Selectable, "s " + shown), nullptr);
}

TEST(Ui, TypedTextReachesTheFieldItEdits) {
  std::string name = "мир";
  std::string secret;
  auto body = [&](ui::Ui& area) {
    area.text_field(name, {.hint = "имя"});
    area.text_field(secret, {.hint = "пароль", .password = true, .width = 120});
  };
  UiHarness window = window_of(body);
  window.frame();
  // type_into appends to the text already there: "мир" plus ", привет".
  window.type_into(window.get(Kind::TextField, "", "имя"), ", привет");
  EXPECT_EQ(name, "мир, привет");
  // Multibyte and emoji characters reach the password string whole, and the name field is left
  // untouched.
  window.type_into(window.get(Kind::TextField, "", "пароль"), "s3cret🔑");
  EXPECT_EQ(secret, "s3cret🔑");
  EXPECT_EQ(name, "мир, привет");
  // find with an empty label returns the first text field, which is the name field.
  EXPECT_EQ(window.drawn().find(Kind::TextField, "")->value, "мир, привет");
  EXPECT_FALSE(window.get(Kind::TextField, "", "имя").masked);
  EXPECT_TRUE(window.get(Kind::TextField, "", "пароль").masked);
}

TEST(Ui, CheckboxRadioAndComboChangeTheirValues) {
  bool ticked = false;
  int mode = 0;
  std::vector<std::string> entries = {"первый", "второй", "третий"};
  std::size_t chosen = 0;
  int combo_changes = 0;
  auto body = [&](ui::Ui& area) {
    area.checkbox("галочка", ticked);
    area.row([&](ui::Ui& row) {
      row.radio_value(mode, 0, "ноль");
      row.radio_value(mode, 1, "один");
    });
    // combo returns true only on the frame its choice changes, so one pick counts once.
    if (area.combo("выбор", entries, chosen, 200)) ++combo_changes;
  };
  UiHarness window = window_of(body);
  window.frame();
  window.click(Kind::Checkbox, "галочка");
  EXPECT_TRUE(ticked);
  EXPECT_EQ(window.drawn().find(Kind::Checkbox, "галочка")->value, "true");

  window.click(Kind::Radio, "один");
  EXPECT_EQ(mode, 1);
  // The two radio buttons stand side by side.
  EXPECT_EQ(window.drawn().find(Kind::Radio, "ноль")->rect.y, window.drawn().find(Kind::Radio, "один")->rect.y);

  EXPECT_EQ(window.drawn().find(Kind::Combo, "выбор")->value, "первый");
  // The combo is opened first; its entries are recorded as ComboItem and clicked as such.
  window.click(Kind::Combo, "выбор");
  window.click(Kind::ComboItem, "третий");
  EXPECT_EQ(chosen, 2u);
  EXPECT_EQ(combo_changes, 1);
  EXPECT_EQ(window.frame().find(Kind::Combo, "выбор")->value, "третий");
}

TEST(Ui, DragFieldStaysInItsRangeAndShowsItsSuffix) {
  unsigned minutes = 1435;
  // The range is 1 to 1440, with the suffix " мин" recorded as the hint.
  auto body = [&](ui::Ui& area) { area.drag_int(minutes, {.min = 1, .max = 1440, .suffix = " мин"}); };
  UiHarness window = window_of(body);
  window.frame();
  const ui::Drawn& field = window.get(Kind::DragInt, "");
  EXPECT_EQ(field.value, "1435");
  EXPECT_EQ(field.hint, " мин");
  // From 1435, a drag of +60 stops at the maximum of 1440. A drag of -300 moves it down but never
  // below 1.
  window.drag(field, 60);
  EXPECT_EQ(minutes, 1440u);
  window.drag(window.get(Kind::DragInt, ""), -300);
  EXPECT_LT(minutes, 1440u);
  EXPECT_GE(minutes, 1u);
}

TEST(Ui, GridPutsCellsSideBySideAndRowsUnderEachOther) {
  std::string host;
  auto body = [&](ui::Ui& area) {
    area.grid("settings", 2, {}, [&](ui::Ui& grid) {
      grid.label("Сервер:");
      grid.text_field(host, {.hint = "imap.example.org", .width = 240});
      grid.end_row();
      grid.label("Порт:");
      grid.label("993");
      grid.end_row();
    });
  };
  UiHarness window = window_of(body);
  // A grid measures its columns on its first frame.
  const ui::Recorder& drawn = window.frames(2);
  const ui::Drawn& server = *drawn.find(Kind::Label, "Сервер:");
  const ui::Drawn& field = *drawn.find(Kind::TextField, "");
  const ui::Drawn& port = *drawn.find(Kind::Label, "Порт:");
  // The field stands right of the label in the same row. The next row's label starts in the first
  // column, below the field.
  EXPECT_GT(field.rect.x, server.rect.x + server.rect.width);
  EXPECT_NEAR(field.rect.centre_y(), server.rect.centre_y(), field.rect.height);
  EXPECT_NEAR(port.rect.x, server.rect.x, 1.0f);
  EXPECT_GT(port.rect.y, field.rect.y + field.rect.height);
}

TEST(Ui, ScrollAreaThatSticksToTheBottomShowsTheNewestLine) {
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) lines.push_back("строка " + std::to_string(i));
  auto body = [&](ui::Ui& area) {
    // With shrink off, the area keeps its full max_height of 120 pixels, and sticking to the
    // bottom scrolls to the last line.
    area.scroll_area({.id = "log", .max_height = 120, .shrink = false, .stick_to_bottom = true}, [&](ui::Ui& inner) {
      for (const std::string& line : lines) inner.mono(line);
    });
  };
  UiHarness window = window_of(body);
  const ui::Recorder& drawn = window.frames(3);
  // After three frames the newest line is visible and the oldest is clipped.
  EXPECT_TRUE(drawn.find(Kind::Mono, "строка 99")->visible);
  EXPECT_FALSE(drawn.find(Kind::Mono, "строка 0")->visible);
  EXPECT_NEAR(drawn.find(Kind::ScrollArea, "log")->rect.height, 120.0f, 1.0f);
}

TEST(Ui, CollapsingSectionOpensOnClick) {
  auto body = [](ui::Ui& area) {
    area.collapsing("🔑 Раздел", [](ui::Ui& inner) { inner.label("внутри"); });
  };
  UiHarness window = window_of(body);
  // A collapsing section starts closed, so its content is not drawn until it is clicked.
  EXPECT_EQ(window.frame().find(Kind::Label, "внутри"), nullptr);
  window.click(Kind::Collapsing, "🔑 Раздел");
  EXPECT_NE(window.frame().find(Kind::Label, "внутри"), nullptr);
}

TEST(Ui, KeyChordNeedsTheControlKey) {
  int chords = 0;
  auto body = [&](ui::Ui& area) {
    // The second argument requires Ctrl, so N alone is not counted.
    if (area.key_pressed(ui::Key::N, true)) ++chords;
  };
  UiHarness window = window_of(body);
  window.frame();
  window.key_chord(ImGuiKey_None, ImGuiKey_N);
  EXPECT_EQ(chords, 0);
  window.key_chord(ImGuiMod_Ctrl, ImGuiKey_N);
  EXPECT_EQ(chords, 1);
}

TEST(Ui, AreasKnowTheFrameTimeAndPassRepaintRequestsOn) {
  std::optional<platform::Frame::Clock::time_point> seen;
  auto body = [&](ui::Ui& area) {
    area.row([&](ui::Ui& row) {
      seen = row.now();
      row.request_repaint();
    });
  };
  UiHarness window = window_of(body);
  // The clock is moved on 90 seconds before the frame, so the time seen in the row must match the
  // harness's own clock.
  window.advance(std::chrono::seconds(90));
  window.frame();
  EXPECT_EQ(seen, window.now());
  // A repaint request from a nested row reaches the window as a zero delay.
  EXPECT_EQ(window.repaint_after(), platform::Frame::Clock::duration::zero());
}

TEST(Ui, HoverTextAndClipboard) {
  auto body = [](ui::Ui& area) {
    if (area.button("📋 Скопировать")) area.copy_to_clipboard("https://example.org/login");
    area.hover_text("подсказка");
  };
  UiHarness window = window_of(body);
  window.frame();
  // Hover text is recorded as its own item kind.
  EXPECT_NE(window.drawn().find(Kind::HoverText, "подсказка"), nullptr);
  window.click(Kind::Button, "📋 Скопировать");
  EXPECT_EQ(window.clipboard(), "https://example.org/login");
}

TEST(Ui, EachFontHasTheSymbolsOfTheLabels) {
  const ImFontAtlas& atlas = test_support::shared_font_atlas();
  // Exactly three fonts are loaded, and each must hold every symbol below, including U+200B. A
  // failure names the code point in hex.
  ASSERT_EQ(atlas.Fonts.Size, 3);
  for (const ImFont* font : atlas.Fonts) {
    for (char32_t c : std::u32string(U"AzЁё№₽«»—…→🏠📄👤🏦📬⚙🟢🟡🗑✔⏰⏸⏳➕♻🔑💾📥📂🌐🚪🔐⚠➡📋🔄\u200B")) {
      EXPECT_TRUE(platform::font_has_glyph(*font, c)) << "U+" << std::hex << static_cast<unsigned>(c);
    }
  }
}

}  // namespace
