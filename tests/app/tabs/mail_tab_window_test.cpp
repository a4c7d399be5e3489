// The tab "📬 Сбор с почты" drawn headless: its rows, the buttons while a job runs, the check report and the
// collection results from a real Dovecot, the log view.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tabs/mail_tabs_window.h"
#include "platform/channel.h"
#include "platform/gui_fonts.h"
#include "platform/text.h"
#include "support/bank_mail.h"
#include "support/dovecot.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using mail::MailMsg;
using test_support::MailTabsWindow;
using test_support::statement_mail;
using test_support::texts_of;
using ui::Kind;

const char* const BUTTONS[] = {"🔌 Проверить IMAP-доступ", "📥 Собрать новое", "♻ Собрать всё заново"};

// The texts drawn after the widget with `first` as its text, up to the next separator.
std::vector<std::string> section_after(const ui::Recorder& drawn, std::string_view first, Kind kind) {
  // Collects the texts of items of `kind` that come after the first item whose text equals
  // `first`, stopping at the next Separator. If no item has that text, the result is empty, and a
  // Separator drawn before the marker does not end anything.
  std::vector<std::string> texts;
  bool inside = false;
  for (const ui::Drawn& item : drawn.items) {
    // The break is checked before the marker test, so it only applies once the marker has been
    // passed.
    if (inside && item.kind == Kind::Separator) break;
    if (inside && item.kind == kind) texts.push_back(item.text);
    // The flag is set after the push, so the marker item itself is never collected, even when its
    // kind equals `kind`.
    if (item.text == first) inside = true;
  }
  return texts;
}

// Auto collection is switched off so that the last label reads as disabled, and the output folder
// is left unset so that the default "выписки" folder under tabs.dir() is shown.
TEST(MailTabWindow, RowsInTheirOrderWithTheServerAndTheDefaultFolder) {
  MailTabsWindow tabs;
  tabs.mail.config.host = "imap.bank.ru";
  tabs.mail.config.port = 993;
  tabs.mail.config.user = "buh@romashka.ru";
  tabs.mail.config.mailbox = "Выписки";
  tabs.mail.config.auto_enabled = false;
  const ui::Recorder& drawn = tabs.show(app::Tab::Mail);

  EXPECT_THAT(texts_of(drawn, Kind::Heading), ElementsAre("Сбор выписки 1C из почты (IMAP, только чтение)"));
  // Text and colour are paired so one matcher checks both the order of the labels and their
  // colours; std::nullopt means a label drawn in the default colour.
  std::vector<std::pair<std::string, std::optional<ui::Colour>>> labels;
  for (const ui::Drawn& item : drawn.items) {
    if (item.kind == Kind::Label) labels.emplace_back(item.text, item.colour);
  }
  EXPECT_THAT(labels,
              ElementsAre(std::pair<std::string, std::optional<ui::Colour>>(
                              "Письма не изменяются: читаются заголовки и тело (BODY.PEEK). Найденная выписка "
                              "сохраняется в папку из настроек; zip-архивы распаковываются.",
                              ui::GREY),
                          std::pair<std::string, std::optional<ui::Colour>>(
                              "Сервер: imap.bank.ru:993   |   логин: buh@romashka.ru   |   папка: Выписки",
                              std::nullopt),
                          std::pair<std::string, std::optional<ui::Colour>>(
                              "Папка выписок: " + (tabs.dir() / "выписки").string(), std::nullopt),
                          std::pair<std::string, std::optional<ui::Colour>>(
                              "Внутри папки: <ГГГГ-ММ-ДД>/<Банк>_<номер счёта>.<txt|zip>", ui::GREY),
                          std::pair<std::string, std::optional<ui::Colour>>(
                              "⏸ Автосбор выключен (включается в «⚙ Настройки»).", ui::GREY)));
  // BUTTONS holds the tab's buttons in drawn order; index 0 runs the check, index 1 collects new
  // mail and index 2 collects everything again.
  EXPECT_THAT(texts_of(drawn, Kind::Button), ElementsAreArray(BUTTONS));
  // The three buttons stand in one row; the hover text belongs to the last one.
  EXPECT_EQ(drawn.find(Kind::Button, BUTTONS[0])->rect.y, drawn.find(Kind::Button, BUTTONS[2])->rect.y);
  // Pointers into the drawn items are compared, so the hover text must be the item recorded right
  // after the third button.
  EXPECT_EQ(drawn.find(Kind::HoverText, "Перечитать последние письма, даже если они уже обработаны") - 1,
            drawn.find(Kind::Button, BUTTONS[2]));
  EXPECT_FALSE(drawn.shows("Выполняется"));
  // With nothing running, the window asks for no timed repaint.
  EXPECT_EQ(tabs.window().repaint_after(), std::nullopt);

  // A relative folder lies under the program folder; the line follows the edit on the next frame.
  tabs.mail.config.output_dir = " архив ";
  // The value " архив " is trimmed and joined to the program folder, giving tabs.dir() / "архив"
  // on the very next frame without any save.
  EXPECT_NE(tabs.show(app::Tab::Mail).find(Kind::Label, "Папка выписок: " + (tabs.dir() / "архив").string()),
            nullptr);
}

TEST(MailTabWindow, WhileAJobRunsTheButtonsAreDisabledAndTheSettingsStayEditable) {
  MailTabsWindow tabs;
  // The test keeps the sending end, so it can play the job; the tab polls the receiving end.
  auto [job, rx] = platform::channel<MailMsg>();
  tabs.mail.rx = std::move(rx);
  tabs.mail.busy = true;
  tabs.mail.status = "Проверяю новые письма…";
  const ui::Recorder& drawn = tabs.show(app::Tab::Mail);
  // Every button is disabled while busy is set.
  for (const char* button : BUTTONS) EXPECT_FALSE(drawn.find(Kind::Button, button)->enabled) << button;
  const ui::Drawn* busy = drawn.find(Kind::Label, "⏳ Выполняется…");
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->colour, ui::GOLD);
  const ui::Drawn* status = drawn.find(Kind::Label, "Проверяю новые письма…");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->colour, ui::GOLD);
  // The status line is drawn below the busy marker.
  EXPECT_GT(status->rect.y, busy->rect.y);
  EXPECT_EQ(tabs.window().repaint_after(), std::nullopt) << "the job's messages wake the window; nothing moves";

  // A click on a disabled button starts nothing.
  tabs.window().click(Kind::Button, BUTTONS[1]);
  EXPECT_EQ(tabs.mail.status, "Проверяю новые письма…");

  tabs.show(app::Tab::Settings);
  // Settings are edited through the other tab while the job still runs; the typed text reaches
  // config.user at once.
  tabs.window().type_into(tabs.window().get(Kind::TextField, "", "buh@example.ru"), "kassa@romashka.ru");
  EXPECT_EQ(tabs.mail.config.user, "kassa@romashka.ru");
  for (const char* button : {"📂 Выбрать…", "Открыть", "💾 Сохранить настройки"}) {
    EXPECT_TRUE(tabs.window().drawn().find(Kind::Button, button)->enabled) << button;
  }

  // A log line and an empty collection result end the job; the next show drains both messages.
  job.send(MailMsg::Log{"В папке «INBOX» писем: 0"});
  job.send(MailMsg::CollectOk{{}});
  const ui::Recorder& after = tabs.show(app::Tab::Mail);
  for (const char* button : BUTTONS) EXPECT_TRUE(after.find(Kind::Button, button)->enabled) << button;
  EXPECT_EQ(after.find(Kind::Label, "⏳ Выполняется…"), nullptr);
  // An empty collection result is reported as "no new statements" in gold, and the busy marker is
  // gone.
  EXPECT_EQ(after.find(Kind::Label, "Новых выписок нет.")->colour, ui::GOLD);
  EXPECT_EQ(tabs.window().repaint_after(), std::nullopt);
}

TEST(MailTabWindow, TheReportIsOneMonospaceLabelPerLineAndTheErrorIsLightRed) {
  MailTabsWindow tabs;
  auto [job, rx] = platform::channel<MailMsg>();
  tabs.mail.rx = std::move(rx);
  tabs.mail.busy = true;
  // The report mixes "\r\n", an indented line, an empty line and a trailing newline. This gives
  // four Mono lines: CR is dropped, indentation and the empty line are kept, and the final newline
  // adds no empty line.
  job.send(MailMsg::CheckOk{"первая\r\n  • вторая\n\nпоследняя\n"});
  const ui::Recorder& drawn = tabs.show(app::Tab::Mail);
  EXPECT_THAT(section_after(drawn, "Результат проверки:", Kind::Mono),
              ElementsAre("первая", "  • вторая", "", "последняя"));
  EXPECT_EQ(drawn.find(Kind::Label, "Проверка завершена.")->colour, ui::GOLD);

  tabs.mail.error = "не удалось сохранить mail_config.json: Permission denied";
  // An error set outside a job still shows on the next frame, in light red.
  EXPECT_EQ(tabs.show(app::Tab::Mail).find(Kind::Label, *tabs.mail.error)->colour, ui::LIGHT_RED);
}

class MailTabDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are pointed at the test server, and auto collection is switched off so only
    // clicks start jobs.
    dovecot.point(tabs.mail.config);
    tabs.mail.config.auto_enabled = false;
  }

  // Draws the tab, clicks the button and draws until the job is applied.
  const ui::Recorder& run(const char* button) {
    // The tab is drawn first so that the button exists for the click.
    tabs.show(app::Tab::Mail);
    const ui::Recorder& clicked = tabs.window().click(Kind::Button, button);
    // The frame that handles the click must already show the busy marker, before any message
    // arrives.
    EXPECT_NE(clicked.find(Kind::Label, "⏳ Выполняется…"), nullptr) << "the job runs from the click on";
    // The fixture's until_idle draws frames until the job's messages have been applied; the last
    // drawn frame is then returned.
    tabs.until_idle();
    return tabs.window().drawn();
  }

  // No drawn text holds the password, except the masked field that edits it.
  void expect_password_hidden(const ui::Recorder& drawn) const {
    for (const ui::Drawn& item : drawn.items) {
      // Only the masked field may hold the password; every other item's text, value and hint is
      // searched for it.
      if (item.kind == Kind::TextField && item.masked) continue;
      for (const std::string* text : {&item.text, &item.value, &item.hint}) {
        EXPECT_EQ(text->find(dovecot.password()), std::string::npos) << *text;
      }
    }
  }

  // Declared before tabs, so the server outlives the window during teardown.
  test_support::Dovecot dovecot;
  MailTabsWindow tabs;
};

TEST_F(MailTabDovecot, ACheckShowsItsReportLineByLineInMonospace) {
  dovecot.add_message(test_support::build_message(
      test_support::Mail{.subject = "Одно", .date = "Thu, 01 Feb 2024 10:00:00 +0000", .text = "x"}));
  const ui::Recorder& drawn = run(BUTTONS[0]);
  ASSERT_EQ(tabs.mail.error, std::nullopt);
  EXPECT_THAT(section_after(drawn, "Результат проверки:", Kind::Mono),
              ElementsAre(fmt::format("✔ Подключение установлено: localhost:{} (TLS)", dovecot.port()),
                          "✔ Вход выполнен: " + dovecot.user(), "✔ Папок на сервере: 1", "✔ Папка «INBOX»: писем 1",
                          "Последние письма:", "  • [1] 2024-02-01T10:00:00Z noreply@sberbank.ru — Одно"));
  EXPECT_EQ(drawn.find(Kind::Label, "Проверка завершена.")->colour, ui::GOLD);
  // Loading the settings from disk must give back the config in memory, which shows the check
  // saved it.
  EXPECT_EQ(mail::Settings::load(tabs.dir()), tabs.mail.config) << "the check saved the settings";
  expect_password_hidden(drawn);
  // The Settings tab is checked as well, because it holds the masked password field.
  expect_password_hidden(tabs.show(app::Tab::Settings));
}

TEST_F(MailTabDovecot, EachCollectionThatSavedFilesCountsAndTheLastOnesFilesAreListed) {
  // fmt::runtime is needed because this format string is not a compile-time constant.
  const std::string heading = "✔ Собрано выписок: {} — сохранены файлы:";
  dovecot.add_message(statement_mail("40702810938000012345"));
  const ui::Recorder& first = run(BUTTONS[1]);
  ASSERT_EQ(tabs.mail.error, std::nullopt);
  const fs::path folder = tabs.dir() / "выписки" / "2024-02-01";
  // First collection: one statement saved, so the heading count is 1 and the list holds its one
  // file.
  const ui::Drawn* result = first.find(Kind::Label, fmt::format(fmt::runtime(heading), 1));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->colour, ui::LIGHT_GREEN);
  EXPECT_THAT(section_after(first, result->text, Kind::Mono),
              ElementsAre((folder / "Сбербанк_40702810938000012345.txt").string()));

  dovecot.add_message(statement_mail("40702810100000099999"));
  const ui::Recorder& second = run(BUTTONS[1]);
  // After a second collection that saves one more file, the count becomes 2 and the old heading is
  // gone. The list shows only the newest file, not both.
  EXPECT_EQ(second.find(Kind::Label, fmt::format(fmt::runtime(heading), 1)), nullptr);
  result = second.find(Kind::Label, fmt::format(fmt::runtime(heading), 2));
  ASSERT_NE(result, nullptr);
  EXPECT_THAT(section_after(second, result->text, Kind::Mono),
              ElementsAre((folder / "Сбербанк_40702810100000099999.txt").string()));
  // Check that the log's scroll area is drawn.
  EXPECT_NE(second.find(Kind::ScrollArea, "mail_log"), nullptr);
  expect_password_hidden(second);

  // A run without new mail empties the list.
  const ui::Recorder& none = run(BUTTONS[1]);
  // A run that finds nothing removes both the heading and the file list.
  EXPECT_FALSE(none.shows("Собрано выписок"));
  EXPECT_EQ(none.find(Kind::Label, "Новых выписок нет.")->colour, ui::GOLD);
  // Neither collection wrote mail_config.json, unlike the check.
  EXPECT_FALSE(fs::exists(tabs.dir() / "mail_config.json")) << "a collection does not save the settings";
}

TEST(MailTabWindow, TheLogHoldsTheNewest300LinesAndStaysAtItsBottom) {
  MailTabsWindow tabs;
  tabs.mail.push_log("первая");
  tabs.mail.push_log("вторая");
  const ui::Recorder& short_log = tabs.show(app::Tab::Mail);
  EXPECT_NE(short_log.find(Kind::Label, "Журнал:"), nullptr);
  // Not shrunk to its two lines.
  EXPECT_NEAR(short_log.find(Kind::ScrollArea, "mail_log")->rect.height, 220.0f, 1.0f);

  // This adds 299 lines to the first two, 301 in all. The oldest one ("первая") is dropped to keep
  // 300, so "вторая" becomes the first line.
  for (int i = 3; i <= 301; ++i) tabs.mail.push_log(fmt::format("строка {}", i));
  // Several frames let the scroll position settle at the bottom.
  tabs.window().frames(3);
  std::vector<std::string> lines = texts_of(tabs.window().drawn(), Kind::Mono);
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines.front(), "вторая");
  EXPECT_EQ(lines.back(), "строка 301");
  // The newest line is visible and the oldest is scrolled out, which shows the view sits at its
  // bottom.
  EXPECT_TRUE(tabs.window().drawn().find(Kind::Mono, "строка 301")->visible);
  EXPECT_FALSE(tabs.window().drawn().find(Kind::Mono, "вторая")->visible);
  EXPECT_NEAR(tabs.window().drawn().find(Kind::ScrollArea, "mail_log")->rect.height, 220.0f, 1.0f);

  // A line that arrives while the view is at its bottom is shown.
  tabs.mail.push_log("новая");
  tabs.window().frames(2);
  const ui::Recorder& drawn = tabs.window().drawn();
  EXPECT_EQ(texts_of(drawn, Kind::Mono).front(), "строка 3");
  EXPECT_TRUE(drawn.find(Kind::Mono, "новая")->visible);
  // The area cannot show the whole log, so the oldest and the second-newest lines are never both
  // visible.
  EXPECT_FALSE(drawn.find(Kind::Mono, "строка 301")->visible && drawn.find(Kind::Mono, "строка 3")->visible);
}

TEST(MailTabWindow, EveryCharacterOfBothTabsIsInTheFonts) {
  MailTabsWindow tabs;
  // Every optional field is filled so that each kind of label, status and report line is drawn.
  tabs.mail.busy = true;
  tabs.mail.status = "Проверяю IMAP-доступ…";
  tabs.mail.error = "ошибка";
  tabs.mail.check_result = "✔ Подключение установлено\n  • [1] — (без темы)";
  tabs.mail.files = {"выписки/2024-02-01/Сбербанк_1.txt"};
  tabs.mail.push_log("⏰ Автосбор: проверяю почту (интервал 60 мин).");
  std::vector<std::string> texts = tabs.show(app::Tab::Mail).texts();
  for (const std::string& text : tabs.show(app::Tab::Settings).texts()) texts.push_back(text);
  for (const std::string& text : texts) {
    for (size_t at = 0; at < text.size();) {
      // next_char moves `at` past the decoded character, so the `continue` below still advances.
      const char32_t c = platform::next_char(text, at);
      if (c < 0x20) continue;  // line ends
      // Each character must exist in every font slot, not only in the one that draws it.
      for (const platform::FontSlot slot :
           {platform::FontSlot::Text, platform::FontSlot::Heading, platform::FontSlot::Mono}) {
        EXPECT_TRUE(platform::font_has_glyph(*test_support::shared_font_atlas().Fonts[static_cast<int>(slot)], c))
            << "U+" << std::hex << static_cast<unsigned>(c) << " in " << text;
      }
    }
  }
}

}  // namespace
