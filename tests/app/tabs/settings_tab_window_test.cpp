// The tab "⚙ Настройки" drawn headless: its rows and fields, the folder picker and the file manager (stand-in zenity
// and xdg-open on PATH), the interval note, saving, and stored numbers outside their fields' ranges.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tabs/mail_tabs_window.h"
#include "store/mail_settings.h"
#include "support/kept_aside.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "support/stub_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using test_support::MailTabsWindow;
using test_support::StubProgram;
using test_support::texts_of;
using ui::Kind;
using Calls = std::vector<std::vector<std::string>>;

// The hint of the output folder's text field. The tests find that field by its empty label
// together with this hint, and they compare the first recorded field's hint against it.
const std::string FOLDER_HINT = "по умолчанию — <папка программы>/выписки";

// The login and password are set before the tab is shown, so that their fields carry values. Every
// other row shows what a fresh config holds.
TEST(SettingsTabWindow, RowsFieldsAndTheirBounds) {
  MailTabsWindow tabs;
  tabs.mail.config.user = "buh@romashka.ru";
  tabs.mail.config.password = "Пароль-123";
  tabs.show(app::Tab::Settings);
  // Only this frame's layout is used for the widths and positions checked below.
  const ui::Recorder& drawn = tabs.window().frame();  // a grid measures its columns on its first frame

  EXPECT_THAT(texts_of(drawn, Kind::Heading), ElementsAre("Настройки"));
  // ElementsAre checks the count and the draw order, so a button added or moved anywhere on the
  // tab fails here.
  EXPECT_THAT(texts_of(drawn, Kind::Button), ElementsAre("📂 Выбрать…", "Открыть", "💾 Сохранить настройки"));
  std::vector<std::string> labels = texts_of(drawn, Kind::Label);
  // The labels are compared in draw order, grid cells included, from the folder block down to the
  // file note at the bottom.
  EXPECT_THAT(labels, ElementsAre("📂 Папка для выписок (почта и Sber API)",
                                  "Одна папка для всех выписок: и собранных с почты, и скачанных из Sber API.\n"
                                  "Внутри — подпапки по датам, формат 1C: <ГГГГ-ММ-ДД>/<Банк>_<номер счёта>.txt",
                                  "📬 Почта (IMAP)", "IMAP-сервер:", "Порт:", "Логин:", "Пароль:", "Папка:",
                                  "Просматривать писем:", "⏰ Автосбор", "интервал:", "= раз в час",
                                  "⏰ Автосбор запустится при следующем обновлении окна.",
                                  "файл: mail_config.json (не коммитится)"));
  // These three secondary notes must carry the grey colour rather than the default one.
  for (const char* grey : {"= раз в час", "файл: mail_config.json (не коммитится)",
                           "⏰ Автосбор запустится при следующем обновлении окна."}) {
    EXPECT_EQ(drawn.find(Kind::Label, grey)->colour, ui::GREY) << grey;
  }
  EXPECT_NE(drawn.find(Kind::Grid, "mail_settings"), nullptr);
  // A checkbox records its state as the text "true" or "false".
  EXPECT_EQ(drawn.find(Kind::Checkbox, "ходить на почту автоматически")->value, "true");

  // Each text field's hint, value, width and mask flag, gathered in draw order so they line up
  // with the expected rows.
  struct Field {
    std::string hint;
    std::string value;
    float width;
    bool masked;
  };
  std::vector<Field> fields;
  for (const ui::Drawn& item : drawn.items) {
    if (item.kind == Kind::TextField) fields.push_back({item.hint, item.value, item.rect.width, item.masked});
  }
  // Five text fields: folder, server, login, password and IMAP folder. Port, limit and interval
  // are drag fields and are not counted here.
  ASSERT_EQ(fields.size(), 5u);
  // The folder field is empty because output_dir is unset. The server and IMAP folder fields show
  // their defaults, which equal their hints. The login's value differs from its hint.
  const Field expected[] = {{FOLDER_HINT, "", 420, false},
                            {"imap.yandex.ru", "imap.yandex.ru", 240, false},
                            {"buh@example.ru", "buh@romashka.ru", 320, false},
                            {"пароль IMAP", "Пароль-123", 320, true},
                            {"INBOX", "INBOX", 160, false}};
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].hint, expected[i].hint);
    EXPECT_EQ(fields[i].value, expected[i].value) << expected[i].hint;
    // Layout widths are floats, so they are allowed one pixel off.
    EXPECT_NEAR(fields[i].width, expected[i].width, 1.0f) << expected[i].hint;
    EXPECT_EQ(fields[i].masked, expected[i].masked) << expected[i].hint;
  }
  // The password is in its masked field only.
  for (const std::string& text : drawn.texts()) {
    // The masked field's own value is the one text allowed to equal the password. No other drawn
    // text may hold it, even inside a longer string.
    if (text != "Пароль-123") {
      EXPECT_EQ(text.find("Пароль-123"), std::string::npos) << text;
    }
  }

  // Port, limit, interval: the drag fields in this order, each held to its range.
  std::vector<std::pair<std::string, std::string>> numbers;
  // A drag field records its suffix as its hint, so only the interval field has " мин".
  for (const ui::Drawn& item : drawn.items) {
    if (item.kind == Kind::DragInt) numbers.emplace_back(item.value, item.hint);
  }
  EXPECT_THAT(numbers, ElementsAre(std::pair<std::string, std::string>("993", ""),
                                   std::pair<std::string, std::string>("20", ""),
                                   std::pair<std::string, std::string>("60", " мин")));
  // The port label stands in the server's row: the two centres lie within one label height.
  const ui::Drawn& port = *drawn.find(Kind::Label, "Порт:");
  EXPECT_NEAR(port.rect.centre_y(), drawn.find(Kind::Label, "IMAP-сервер:")->rect.centre_y(), port.rect.height);
  // get returns the first drag field with an empty hint, which is the port field. A drag of 100000
  // goes past the top and is held at 65535.
  tabs.window().drag(tabs.window().get(Kind::DragInt, ""), 100'000);
  EXPECT_EQ(tabs.mail.config.port, 65535);
  // The drag changed the config in memory only.
  EXPECT_FALSE(fs::exists(tabs.dir() / "mail_config.json")) << "an edit saves nothing";
}

// The cases are exactly 60, the neighbours 59 and 61, and the field's ends 1 and 1440.
TEST(SettingsTabWindow, TheHourNoteShowsOnlyAtSixtyMinutes) {
  MailTabsWindow tabs;
  for (const auto& [minutes, note] : {std::pair{60u, true}, std::pair{59u, false}, std::pair{61u, false},
                                      std::pair{1u, false}, std::pair{1440u, false}}) {
    tabs.mail.config.auto_minutes = minutes;
    // Each round redraws the tab with the new minutes, so one window serves all five cases.
    const ui::Recorder& drawn = tabs.show(app::Tab::Settings);
    EXPECT_EQ(drawn.find(Kind::Label, "= раз в час") != nullptr, note) << minutes;
    // The interval's drag field is the item drawn right after its label, hence the pointer step.
    // The kind check guards that step before the item is read.
    const ui::Drawn* field = drawn.find(Kind::Label, "интервал:") + 1;
    ASSERT_EQ(field->kind, Kind::DragInt);
    // Value and suffix together, e.g. 1440 gives "1440 мин".
    EXPECT_EQ(field->value + field->hint, std::to_string(minutes) + " мин");
  }
}

// The first dialog is cancelled, the second picks a folder, and a third shows where the next
// dialog starts.
TEST(SettingsTabWindow, APickedFolderIsSavedAtOnceACancelChangesNothing) {
  MailTabsWindow tabs;
  // A folder of two spaces still opens the dialog at <program folder>/выписки, the same as an
  // empty one, as the expected --filename shows.
  tabs.mail.config.output_dir = "  ";
  // Spaces, Cyrillic, a semicolon and a $(...) must come through unchanged into the config, the
  // saved file and the next dialog's argument.
  const std::string picked = "/srv/Выписки 2025; $(touch x)";
  {
    // No output and exit code 1 stand for a cancelled dialog.
    StubProgram cancel("zenity", "", 1);
    tabs.show(app::Tab::Settings);
    tabs.window().click(Kind::Button, "📂 Выбрать…");
    // The start folder is passed with a trailing slash.
    EXPECT_EQ(cancel.calls(), (Calls{{"--file-selection", "--directory", "--title=Папка для выписок",
                                      "--filename=" + (tabs.dir() / "выписки").string() + "/"}}));
    // A cancel leaves the config, the file and the error line as they were.
    EXPECT_EQ(tabs.mail.config.output_dir, "  ");
    EXPECT_FALSE(fs::exists(tabs.dir() / "mail_config.json"));
    EXPECT_EQ(tabs.mail.error, std::nullopt);
  }
  {
    // The trailing newline of the dialog's output is dropped, as the check on output_dir below
    // shows.
    StubProgram zenity("zenity", picked + "\n", 0);
    // This login is changed before picking and never saved by hand; it reaches the file only
    // because picking saves the whole settings.
    tabs.mail.config.user = "не сохранено до выбора";
    tabs.window().click(Kind::Button, "📂 Выбрать…");
    EXPECT_EQ(tabs.mail.config.output_dir, picked);
    const mail::Settings saved = mail::Settings::load(tabs.dir());
    EXPECT_EQ(saved.output_dir, picked);
    EXPECT_EQ(saved.user, "не сохранено до выбора") << "the whole settings are saved";
    // The first text field with an empty label is the folder field.
    EXPECT_EQ(tabs.window().frame().find(Kind::TextField, "")->value, picked);
  }
  // The next dialog starts in the picked folder.
  StubProgram again("zenity", "", 1);
  tabs.window().click(Kind::Button, "📂 Выбрать…");
  // Exactly one dialog was opened, and its last argument starts it in the folder picked before.
  ASSERT_EQ(again.calls().size(), 1u);
  EXPECT_EQ(again.calls()[0].back(), "--filename=" + picked + "/");
}

// With PATH pointing at an empty folder, zenity cannot be found.
TEST(SettingsTabWindow, WithoutZenityTheErrorLineSaysWhyNothingOpened) {
  MailTabsWindow tabs;
  test_support::TempDir empty;
  test_support::ScopedEnv env;
  env.set("PATH", empty.path().string());
  tabs.show(app::Tab::Settings);
  const ui::Recorder& drawn = tabs.window().click(Kind::Button, "📂 Выбрать…");
  (void)drawn;
  // The error line appears on the frame after the click.
  const ui::Drawn* error =
      tabs.window().frame().find(Kind::Label, "не удалось открыть выбор папки: не найдена программа zenity");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->colour, ui::LIGHT_RED);
  // The folder stays empty and nothing is written when the dialog cannot open.
  EXPECT_EQ(tabs.mail.config.output_dir, "");
  EXPECT_FALSE(fs::exists(tabs.dir() / "mail_config.json"));
}

// Typing edits the config in memory; only the save button writes the file.
TEST(SettingsTabWindow, ATypedFolderIsSavedOnlyByTheSaveButton) {
  MailTabsWindow tabs;
  // The earlier error and a due collection are set first, so the test shows that a save clears
  // both.
  tabs.mail.error = "прежняя ошибка";
  tabs.mail.next_auto = tabs.window().now();
  tabs.show(app::Tab::Settings);
  tabs.window().type_into(tabs.window().get(Kind::TextField, "", FOLDER_HINT), "архив");
  EXPECT_EQ(tabs.mail.config.output_dir, "архив");
  // Two more frames still write nothing.
  tabs.window().frames(2);
  EXPECT_FALSE(fs::exists(tabs.dir() / "mail_config.json"));
  // The mail tab already shows it.
  EXPECT_NE(tabs.show(app::Tab::Mail).find(Kind::Label, "Папка выписок: " + (tabs.dir() / "архив").string()),
            nullptr);

  // The tab is drawn again, because the click looks for the button in the drawn settings tab.
  tabs.show(app::Tab::Settings);
  const ui::Recorder& drawn = tabs.window().click(Kind::Button, "💾 Сохранить настройки");
  EXPECT_EQ(mail::Settings::load(tabs.dir()).output_dir, "архив");
  // The first test's whole-window run shows the next frame setting this to the frame time, which
  // restarts the collection.
  EXPECT_EQ(tabs.mail.next_auto, std::nullopt);
  EXPECT_EQ(tabs.mail.error, std::nullopt);
  // The status of a successful save is drawn in gold.
  EXPECT_EQ(drawn.find(Kind::Label, "Настройки сохранены.")->colour, ui::GOLD);
}

// The port 70000 lies past the 65535 the port field allows. Load is given config_not_read_whole,
// which the save reads to keep the old file aside.
TEST(SettingsTabWindow, ASaveThatKeptTheFileAsideNamesTheCopyInGold) {
  MailTabsWindow tabs;
  const std::string damaged = R"({"user": "clerk@romashka.ru", "password": "secret", "port": 70000})";
  test_support::write_text(tabs.dir() / "mail_config.json", damaged);
  tabs.mail.config = mail::Settings::load(tabs.dir(), tabs.mail.config_not_read_whole);
  tabs.show(app::Tab::Settings);
  const ui::Recorder& drawn = tabs.window().click(Kind::Button, "💾 Сохранить настройки");
  // Exactly one kept-aside copy exists, and it holds the old text byte for byte.
  const std::vector<fs::path> copies = test_support::kept_aside_copies(tabs.dir() / "mail_config.json");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(test_support::read_text(copies[0]), damaged);
  // The line names the copy by its file name only.
  const std::string line = "Прежний файл mail_config.json прочитан не полностью, он сохранён как " +
                           copies[0].filename().string();
  ASSERT_NE(drawn.find(Kind::Label, line), nullptr);
  EXPECT_EQ(drawn.find(Kind::Label, line)->colour, ui::GOLD);
  EXPECT_EQ(drawn.find(Kind::Label, "Настройки сохранены.")->colour, ui::GOLD);

  // Saved again: no second copy; the mail tab shows the line as well.
  tabs.window().click(Kind::Button, "💾 Сохранить настройки");
  // The second save finds the file written whole, so the list of copies stays the same.
  EXPECT_EQ(test_support::kept_aside_copies(tabs.dir() / "mail_config.json"), copies);
  // The line is still shown, on the mail tab as well.
  EXPECT_NE(tabs.show(app::Tab::Mail).find(Kind::Label, line), nullptr);
}

// What the window's load could not take from mail_config.json stands in gold under the status, until a save writes
// the file anew and the line of its copy takes its place.
TEST(SettingsTabWindow, AFileThatCouldNotBeReadIsNamedUnderTheStatusUntilASave) {
  MailTabsWindow tabs;
  // The key "user" appears twice, which the window's load reports.
  test_support::write_text(tabs.dir() / "mail_config.json", R"({"user": "clerk", "user": "other"})");
  // App::create reads the file as the window's start does. Its three results are copied in so the
  // settings tab sees the same outcome.
  app::App app = app::App::create(tabs.dir());
  tabs.mail.config = app.mail.config;
  tabs.mail.config_not_read_whole = app.mail.config_not_read_whole;
  tabs.mail.config_load_lines = app.mail.config_load_lines;
  tabs.mail.status = "статус";
  const std::string line = "не удалось прочитать mail_config.json: ключ \"user\" повторяется";
  std::vector<std::string> gold;
  for (const ui::Drawn& item : tabs.show(app::Tab::Settings).items) {
    if (item.kind == Kind::Label && item.colour == ui::GOLD) gold.push_back(item.text);
  }
  // The gold labels, in order: the status, then the load line, and nothing else.
  EXPECT_THAT(gold, ElementsAre("статус", line));

  const ui::Recorder& drawn = tabs.window().click(Kind::Button, "💾 Сохранить настройки");
  // After a save the load line is gone, and the line naming the single copy is drawn in its place.
  EXPECT_EQ(drawn.find(Kind::Label, line), nullptr);
  const std::vector<fs::path> copies = test_support::kept_aside_copies(tabs.dir() / "mail_config.json");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(drawn.find(Kind::Label, store::kept_aside_line(copies[0])), nullptr);
}

TEST(SettingsTabWindow, AFailedSaveShowsItsErrorAndKeepsTheSchedule) {
  MailTabsWindow tabs;
  // The program folder lies under a folder that does not exist, so the save cannot write the
  // settings there.
  tabs.mail.program_folder = tabs.dir() / "missing" / "folder";
  const auto due = tabs.window().now();
  tabs.mail.next_auto = due;
  tabs.show(app::Tab::Settings);
  tabs.window().click(Kind::Button, "💾 Сохранить настройки");
  const ui::Recorder& drawn = tabs.window().frame();
  ASSERT_TRUE(tabs.mail.error.has_value());
  EXPECT_EQ(drawn.find(Kind::Label, *tabs.mail.error)->colour, ui::LIGHT_RED);
  // A failed save sets no status and leaves next_auto at its due time, unlike a successful save,
  // which clears it.
  EXPECT_EQ(tabs.mail.status, "");
  EXPECT_EQ(tabs.mail.next_auto, due);
}

TEST(SettingsTabWindow, OpenShowsTheResolvedFolderInTheFileManager) {
  MailTabsWindow tabs;
  // Records each call of xdg-open. The test waits for the first call rather than reading the calls
  // at once.
  StubProgram opener("xdg-open");
  tabs.show(app::Tab::Settings);
  tabs.window().click(Kind::Button, "Открыть");
  // With output_dir empty, the folder resolves to <program folder>/выписки.
  EXPECT_EQ(opener.wait_for_calls(1), (Calls{{(tabs.dir() / "выписки").string()}}));
  EXPECT_FALSE(fs::exists(tabs.dir() / "выписки")) << "the folder is not created";
  EXPECT_EQ(tabs.mail.error, std::nullopt);
}

TEST(SettingsTabWindow, StoredNumbersOutsideTheFieldsAreShownHeldAndWrittenOnSave) {
  MailTabsWindow tabs;
  // Both values are above their fields' tops of 200 and 1440.
  tabs.mail.config.limit = 500;
  tabs.mail.config.auto_minutes = 5000;
  tabs.show(app::Tab::Settings);
  std::vector<std::string> shown;
  for (const ui::Drawn& item : tabs.window().frame().items) {
    if (item.kind == Kind::DragInt) shown.push_back(item.value);
  }
  // The fields show the values held to their ranges, while the config below keeps 500 and 5000.
  EXPECT_THAT(shown, ElementsAre("993", "200", "1440"));
  EXPECT_EQ(tabs.mail.config.limit, 500u) << "kept until the user changes it or saves";
  EXPECT_EQ(tabs.mail.config.auto_minutes, 5000u);

  // drawn() is the last frame. The limit's drag field follows its label.
  const ui::Drawn* limit = tabs.window().drawn().find(Kind::Label, "Просматривать писем:") + 1;
  ASSERT_EQ(limit->kind, Kind::DragInt);
  // Dragging down by 30 from the shown 200 gives a value below 200 and not under 1. The interval
  // is left as stored.
  tabs.window().drag(*limit, -30);
  EXPECT_LT(tabs.mail.config.limit, 200u);
  EXPECT_GE(tabs.mail.config.limit, 1u);
  EXPECT_EQ(tabs.mail.config.auto_minutes, 5000u);

  // The save writes the dragged limit and the interval held at 1440, and it sets the config in
  // memory to 1440 as well.
  tabs.window().click(Kind::Button, "💾 Сохранить настройки");
  const mail::Settings saved = mail::Settings::load(tabs.dir());
  EXPECT_EQ(saved.limit, tabs.mail.config.limit);
  EXPECT_EQ(saved.auto_minutes, 1440u);
  EXPECT_EQ(tabs.mail.config.auto_minutes, 1440u);
}

}  // namespace
