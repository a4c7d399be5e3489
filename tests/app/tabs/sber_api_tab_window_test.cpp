// The tab "🏦 Sber API" drawn headless: its rows in screen order with their colours, the account check boxes and
// the manual number, the download button and the plan line, the batch started by a click against the fake bank
// and the fake broker, the result lists.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/sber_state.h"
#include "app/tabs/tabs.h"
#include "app/ui.h"
#include "platform/channel.h"
#include "store/dates.h"
#include "store/mail_settings.h"
#include "support/browser_stub.h"
#include "support/fake_server.h"
#include "support/fast_pauses.h"
#include "support/kept_aside.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "support/statement_bank.h"
#include "support/statements.h"
#include "support/ui_harness.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ui::Kind;

// Twenty-digit account numbers, the length the add field demands. ACC1 and ACC2 appear in fetched
// account lists, while MANUAL is only ever ticked in a profile, so the tab draws it with the
// hand-added suffix.
const std::string ACC1 = "40702810938000012345";
const std::string ACC2 = "40702810938000099999";
const std::string MANUAL = "40702810000000000077";
// The fixed date for one-date and one-day-period downloads; statements land in the folder named
// after it, as in dir()/выписки/DAY.
const std::string DAY = "2024-02-01";
// The download button's exact text when the plan counts zero requests; the tests that empty the
// plan look the button up by it.
const std::string DOWNLOAD_NONE = "📥 Скачать выписки 1C (0)";

// Starts from Profile::defaults, so client_id and last_downloaded keep their defaults unless a
// test sets them; an empty token is what the combo box shows as a profile without a login.
sber::Profile profile(std::string title, std::string token, std::vector<std::string> accounts) {
  sber::Profile p = sber::Profile::defaults();
  p.title = std::move(title);
  p.access_token = std::move(token);
  p.accounts = std::move(accounts);
  return p;
}

// One drawn widget as a line: kind, text, colour, hint, value, and whether it is disabled.
std::string describe(const ui::Drawn& item) {
  // Built once on the first call. A kind missing from the map, such as ComboItem, prints as "?".
  static const std::map<Kind, std::string> names = {
      {Kind::Heading, "Heading"},   {Kind::Separator, "Separator"}, {Kind::Label, "Label"},
      {Kind::Mono, "Mono"},         {Kind::Button, "Button"},       {Kind::Checkbox, "Checkbox"},
      {Kind::Radio, "Radio"},       {Kind::TextField, "TextField"}, {Kind::Combo, "Combo"},
      {Kind::ScrollArea, "Scroll"},
  };
  const auto name = names.find(item.kind);
  std::string line = name == names.end() ? "?" : name->second;
  if (!item.text.empty()) line += " " + item.text;
  // Only these three colours are tagged; text in any other colour gets no tag, so an untagged line
  // says nothing about its colour.
  if (item.colour == ui::GOLD) line += " [gold]";
  if (item.colour == ui::GREY) line += " [grey]";
  if (item.colour == ui::LIGHT_RED) line += " [red]";
  // The hint is what tells text fields apart, as their text is empty: "TextField (20 цифр) = " has
  // nothing after the equals sign.
  if (!item.hint.empty()) line += " (" + item.hint + ")";
  // Only widgets that hold a value get " = value"; checkboxes and radios print true or false
  // there, as the expected rows show.
  if (item.kind == Kind::Checkbox || item.kind == Kind::Radio || item.kind == Kind::TextField ||
      item.kind == Kind::Combo) {
    line += " = " + item.value;
  }
  if (!item.enabled) line += " [disabled]";
  return line;
}

// Every recorded item becomes a line, scroll areas included; the recorder lists a scroll area
// after what it holds, which is why "Scroll tab_sber_api" closes each expected list.
std::vector<std::string> lines_of(const ui::Recorder& drawn) {
  std::vector<std::string> lines;
  for (const ui::Drawn& item : drawn.items) lines.push_back(describe(item));
  return lines;
}

// The texts drawn with one colour, in order.
std::vector<std::string> coloured(const ui::Recorder& drawn, ui::Colour colour) {
  std::vector<std::string> texts;
  for (const ui::Drawn& item : drawn.items) {
    if (item.colour == colour) texts.push_back(item.text);
  }
  return texts;
}

// Draws only the Sber API tab, in the scroll area "tab_sber_api" of the central panel with an
// empty side panel, and holds the state the tab reads and writes.
class SberTab : public ::testing::Test {
 protected:
  // window_ is declared after sber and sandbox_, so both exist before the harness does; the
  // drawing lambda reads sber through this on every frame.
  SberTab()
      : window_([this](platform::Frame& frame) {
          ui::panels(
              frame, "tabs", [](ui::Ui&) {},
              [this](ui::Ui& central) {
                central.scroll_area({.id = "tab_sber_api"}, [this](ui::Ui& area) { app::draw_sber_api_tab(area, sber); });
              });
        }) {
    // Puts the config files and the default statements folder inside the sandbox, so saves and
    // downloads land there.
    sber.program_folder = dir();
    // All four dates start at today: the start field of the since-last-export row shows today, and
    // a one-date or period plan counts one day until a test sets other dates.
    sber.start_date = sber.one_date = sber.from_date = sber.to_date = sber::today();
    // Downloads go straight to the bank unless a test turns the broker on.
    sber.settings.use_broker = false;
  }

  const fs::path& dir() const { return sandbox_.folder.path(); }
  test_support::UiHarness& window() { return window_; }
  const ui::Recorder& frame() { return window_.frame(); }
  // Two frames: scroll areas take their height from the frame before, so the rows stand still from the second on.
  const ui::Recorder& settle() { return window_.frames(2); }
  const ui::Drawn& get(Kind kind, std::string_view text) { return window_.get(kind, text); }

  // The active profile's ticked accounts as sber_config.json holds them.
  std::vector<std::string> saved_accounts() const {
    // Reads the file back from disk rather than sber.settings, so an expectation on it proves the
    // click saved, not only that memory changed.
    return sber::Settings::load(dir()).current_profile().accounts;
  }

  // Draws frames until the running job has been applied (at most a minute).
  void until_idle() {
    // A deadline rather than a count of frames: a slow machine still gets there, while a job that
    // hangs fails after a minute.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Draws once before checking, so results already waiting are taken in by that frame.
    frame();
    while (sber.busy() && std::chrono::steady_clock::now() < give_up) {
      // Short sleeps between frames give the running job time to send its results; each frame is
      // where the tab takes them in.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      frame();
    }
    // An ASSERT in a helper returns only from the helper and the test goes on, so the status
    // printed here is the clue to why the job did not end.
    ASSERT_FALSE(sber.busy()) << sber.status;
  }

  // Set directly by the tests before a frame; the tab reads it each frame and writes clicks,
  // typing and job results back into it.
  app::SberState sber;

 private:
  test_support::SecretsSandbox sandbox_;
  test_support::UiHarness window_;
};

TEST_F(SberTab, WithoutProfilesOnlyTheHeadingAndTheHint) {
  sber.settings.profiles.clear();
  // An error is set to show that even it is left out when the profile list is empty.
  sber.error = "не показывается";
  EXPECT_THAT(lines_of(frame()),
              ElementsAre("Heading Выписки 1C из Sber API", "Separator",
                          "Label Нет аккаунтов — сначала добавьте и войдите на вкладке «👤 Аккаунты». [gold]",
                          "Scroll tab_sber_api"));
}

// Fills every part of the tab at once to pin the full row order with colours, values and enabled
// states.
TEST_F(SberTab, RowsInScreenOrderWithAccountsManualExtrasAndResults) {
  const std::string today = sber::today();
  sber::Profile main = profile("Основной", "tok", {ACC1, MANUAL});
  // Worked plan: ACC1 has nothing left, MANUAL has no export yet and starts from the start date,
  // today, giving one request; so the button reads (1) and the plan line counts 2 accounts in 1
  // profile and 1 request.
  main.last_downloaded[ACC1] = today;  // nothing left to fetch for it
  // Neither title nor token: no login, so the plan counts only the first profile even with all
  // profiles ticked; ACC2 is ticked only here, so its checkbox in the active profile is false.
  sber::Profile other = profile("", "", {ACC2});
  other.client_id = "42";
  sber.settings.profiles = {main, other};
  // A label equal to the number is not repeated: ACC2 is drawn without the " — label" part.
  sber.accounts = {{.number = ACC1, .label = "Расчётный"}, {.number = ACC2, .label = ACC2}};
  sber.status = "Готово: скачано 1, пропущено 1, ошибок 1.";
  sber.skipped = {"пропуск"};
  // An error is a pair drawn as one red line, "task: message".
  sber.errors = {{"1/3: [Основной] bad за " + DAY, "HTTP 500"}};
  // Files are drawn by file name only, in Mono rows under the count.
  sber.files = {dir() / "выписки" / DAY / ("Сбербанк_" + ACC1 + ".txt")};
  sber.error = "не удалось сохранить настройки: диск полон";

  const ui::Recorder& drawn = frame();
  EXPECT_THAT(
      lines_of(drawn),
      ElementsAreArray(std::vector<std::string>{
          "Heading Выписки 1C из Sber API",
          "Separator",
          "Label Аккаунт:",
          "Combo active_profile = Основной",
          "Separator",
          "Label Счета аккаунта «Основной»:",
          "Checkbox " + ACC1 + " — Расчётный = true",
          "Checkbox " + ACC2 + " = false",
          "Checkbox " + MANUAL + "  (добавлен вручную) = true",
          "Scroll sber_accounts_list",
          "Button 🔄 Обновить счета",
          "Label выбрано: 2 [grey]",
          "Label Добавить счёт:",
          "TextField (20 цифр) = ",
          "Button ➕ в список [disabled]",
          "Button Очистить список",
          "Separator",
          "Label Что качать:",
          "Radio с последней выгрузки = true",
          "Radio одну дату = false",
          "Radio период = false",
          "Label По каждому счёту — со следующего дня после последней успешной выгрузки по сегодня. [grey]",
          "Label если выгрузки не было — начать с:",
          "TextField (ГГГГ-ММ-ДД) = " + today,
          "Checkbox не перекачивать файлы, которые уже есть в папке = true",
          "Checkbox качать по всем аккаунтам (у которых есть вход), а не только по активному = true",
          "Label 📂 Папка выписок:",
          "Mono " + (dir() / "выписки").string(),
          "Button Открыть",
          "Label (меняется на вкладке ⚙ Настройки) [grey]",
          "Button 📥 Скачать выписки 1C (1)",
          "Label к скачиванию: 2 счёт(ов) в 1 аккаунт(ах) → 1 запрос(ов) [grey]",
          "Label Готово: скачано 1, пропущено 1, ошибок 1. [gold]",
          "Label пропущено (файл уже есть): 1 [grey]",
          "Separator",
          "Label Ошибки по счетам: [red]",
          "Label 1/3: [Основной] bad за " + DAY + ": HTTP 500 [red]",
          "Scroll sber_errors",
          "Separator",
          "Label Скачано файлов: 1",
          "Mono Сбербанк_" + ACC1 + ".txt",
          "Scroll sber_files",
          "Label не удалось сохранить настройки: диск полон [red]",
          "Scroll tab_sber_api",
      }));

  // Widths of the combo box and the fields; the rows stand side by side.
  EXPECT_NEAR(get(Kind::Combo, "active_profile").rect.width, 360.0f, 1.0f);
  // Text fields have no text, so they are found by their hint, given as the third argument.
  EXPECT_NEAR(window().get(Kind::TextField, "", "20 цифр").rect.width, 200.0f, 1.0f);
  EXPECT_NEAR(window().get(Kind::TextField, "", "ГГГГ-ММ-ДД").rect.width, 120.0f, 1.0f);
  // Centres within 4 pixels mean the label and the combo box share one row; the next line checks
  // the folder label and the open button the same way.
  EXPECT_NEAR(get(Kind::Label, "Аккаунт:").rect.centre_y(), get(Kind::Combo, "active_profile").rect.centre_y(), 4.0f);
  EXPECT_NEAR(get(Kind::Button, "Открыть").rect.centre_y(), get(Kind::Label, "📂 Папка выписок:").rect.centre_y(), 4.0f);
}

TEST_F(SberTab, TheProfileListMarksProfilesWithoutLoginAndTheWarningShowsForTheActiveOne) {
  // A blank token counts as no login, and a profile without a title is named by its client_id.
  sber::Profile nameless = profile("", " ", {});
  nameless.client_id = "42";
  sber.settings.profiles = {profile("Основной", "tok", {}), nameless};
  // Out of range, yet the combo box and the warning both treat it as the last profile.
  sber.settings.active_profile = 7;  // shown as the last one
  const ui::Recorder& drawn = frame();
  EXPECT_EQ(get(Kind::Combo, "active_profile").value, "client_id 42 (нет входа)");
  // The no-login warning is the only gold text on the frame.
  EXPECT_EQ(coloured(drawn, ui::GOLD),
            std::vector<std::string>{"У этого аккаунта нет входа — войдите на вкладке «👤 Аккаунты»."});
  // sber.accounts is empty, so the list is replaced by the hint to fetch the accounts.
  EXPECT_NE(drawn.find(Kind::Label, "Счета не загружены — нажмите «Обновить счета»."), nullptr);
  // Opening the combo box draws its entries as ComboItem widgets, read from the frame drawn by the
  // click.
  window().click(Kind::Combo, "active_profile");
  EXPECT_THAT(
      [&] {
        std::vector<std::string> entries;
        for (const ui::Drawn& item : window().drawn().items) {
          if (item.kind == Kind::ComboItem) entries.push_back(item.text);
        }
        return entries;
      }(),
      ElementsAre("Основной", "client_id 42 (нет входа)"));
}

TEST_F(SberTab, ChoosingAProfileSavesItAndListsTheAccountsOfOneWithALogin) {
  test_support::ScopedEnv env;
  // The certificate variables are unset through ScopedEnv, so the account request does not depend
  // on what the machine running the tests has set.
  for (const char* name : {"SBER_CERT_PATH", "SBER_CERT_PASSWORD", "SBER_CA_DIR", "SBER_CA_CERT"}) env.unset(name);
  test_support::FakeBroker broker;
  // The broker answers the accounts path with one account, ACC2 named Валютный.
  broker.get("/api/v1/accounts", {{200, R"({"accounts": [{"account_number": ")" + ACC2 + R"(", "name": "Валютный"}]})"}});
  broker.start();
  sber.settings.use_broker = true;
  sber.settings.broker_url = broker.base_url();
  // Only the second profile has a token, so the other two appear in the list with the no-login
  // suffix.
  sber.settings.profiles = {profile("Первый", "", {}), profile("Второй", "tok-2", {}), profile("Третий", "", {})};
  settle();

  window().click(Kind::Combo, "active_profile");
  window().click(Kind::ComboItem, "Второй");
  // The index is in memory and in sber_config.json right after the click.
  EXPECT_EQ(sber.settings.active_profile, 1u);
  EXPECT_EQ(sber::Settings::load(dir()).active_profile, 1u);
  // The list came on the frame of the choice.
  EXPECT_NE(window().drawn().find(Kind::Checkbox, ACC2 + " — Валютный"), nullptr);
  EXPECT_EQ(sber.status, "Счета загружены: 1.");
  const auto requests = broker.requests_to("/api/v1/accounts");
  ASSERT_EQ(requests.size(), 1u);
  // The request carries the chosen profile's token, not the first profile's.
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-2");

  // A profile without a login is saved but not asked for its accounts.
  window().click(Kind::Combo, "active_profile");
  // A profile without a login is listed with the suffix, so the click names it with it.
  window().click(Kind::ComboItem, "Третий (нет входа)");
  EXPECT_EQ(sber::Settings::load(dir()).active_profile, 2u);
  // Still one request: choosing a profile without a login fetches nothing.
  EXPECT_EQ(broker.requests_to("/api/v1/accounts").size(), 1u);
}

TEST_F(SberTab, TickingAndUntickingSavesAtOnce) {
  // MANUAL comes first and is not in the fetched list, so it shows as added by hand.
  sber.settings.profiles = {profile("Основной", "tok", {MANUAL, ACC1})};
  sber.accounts = {{.number = ACC1, .label = "Расчётный"}, {.number = ACC2, .label = "Валютный"}};
  settle();
  window().click(Kind::Checkbox, ACC2 + " — Валютный");
  // A newly ticked account goes to the end of the saved list.
  EXPECT_EQ(saved_accounts(), (std::vector<std::string>{MANUAL, ACC1, ACC2}));
  window().click(Kind::Checkbox, ACC1 + " — Расчётный");
  // Unticking removes only that number and keeps the others in their order.
  EXPECT_EQ(saved_accounts(), (std::vector<std::string>{MANUAL, ACC2}));
  window().click(Kind::Checkbox, MANUAL + "  (добавлен вручную)");
  EXPECT_EQ(saved_accounts(), std::vector<std::string>{ACC2});
  // Once unticked, a hand-added number is neither fetched nor in the profile, so its checkbox is
  // gone from the next frame.
  EXPECT_EQ(frame().find(Kind::Checkbox, MANUAL + "  (добавлен вручную)"), nullptr);
  EXPECT_EQ(sber.error, std::nullopt);
}

TEST_F(SberTab, ASaveThatKeptTheFileAsideNamesTheCopyInGoldAndKeepsTheLine) {
  // The window loaded the defaults in place of a damaged file that holds the quoted name "profiles".
  const std::string damaged = R"({"profiles": [{"title": "Основной", "client_secret": "c"}], )";
  test_support::write_text(dir() / "sber_config.json", damaged);
  // The flag comes back set when the file could not be read whole; the tab acts on it at the next
  // save.
  sber.settings = sber::Settings::load(dir(), sber.settings_not_read_whole);
  ASSERT_TRUE(sber.settings_not_read_whole);
  sber.settings.profiles = {profile("Основной", "tok", {})};
  // Labels equal to the numbers, so the checkboxes are found by the bare number.
  sber.accounts = {{.number = ACC1, .label = ACC1}, {.number = ACC2, .label = ACC2}};
  settle();
  // The first save after a partial read puts the old file aside before writing; exactly one copy
  // must exist, holding the damaged text unchanged.
  window().click(Kind::Checkbox, ACC1);
  const std::vector<fs::path> copies = test_support::kept_aside_copies(dir() / "sber_config.json");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(test_support::read_text(copies[0]), damaged);
  const std::string line = "Прежний файл sber_config.json прочитан не полностью, он сохранён как " +
                           copies[0].filename().string();
  // The gold line names the copy's file name and is the only gold text on the frame.
  EXPECT_EQ(coloured(frame(), ui::GOLD), std::vector<std::string>{line});

  // The next save finds the file this window wrote: no further copy, and the line stays.
  window().click(Kind::Checkbox, ACC2);
  // The same copies as before: the second save does not put aside the file the first save wrote.
  EXPECT_EQ(test_support::kept_aside_copies(dir() / "sber_config.json"), copies);
  EXPECT_EQ(saved_accounts(), (std::vector<std::string>{ACC1, ACC2}));
  EXPECT_EQ(coloured(frame(), ui::GOLD), std::vector<std::string>{line});
  EXPECT_EQ(sber.error, std::nullopt);
}

TEST_F(SberTab, ATickThatCannotBeSavedShowsTheSaveErrorAndStaysInMemory) {
  sber.settings.profiles = {profile("Основной", "tok", {})};
  sber.accounts = {{.number = ACC1, .label = ACC1}};
  // A folder that does not exist, two levels deep, so writing sber_config.json fails.
  sber.program_folder = dir() / "missing" / "folder";
  settle();
  window().click(Kind::Checkbox, ACC1);
  // The tick is kept in memory although the save failed.
  EXPECT_EQ(sber.settings.profiles[0].accounts, std::vector<std::string>{ACC1});
  ASSERT_TRUE(sber.error.has_value());
  EXPECT_THAT(*sber.error, ::testing::StartsWith("не удалось сохранить настройки: "));
  // The save error is the only red line, with the same text as sber.error.
  EXPECT_EQ(coloured(frame(), ui::LIGHT_RED), std::vector<std::string>{*sber.error});
}

TEST_F(SberTab, AddToListTakesExactlyTwentyDigitsWithoutTheBlanksAround) {
  sber.settings.profiles = {profile("Основной", "tok", {ACC1})};
  // typed is the field's content, enabled whether the add button may be clicked with it.
  struct Case {
    std::string typed;
    bool enabled;
  };
  // Nineteen digits, twenty-one digits, a letter in the last place, a digit outside ASCII in the
  // last place and an empty field all keep the button disabled; only twenty ASCII digits, with
  // blanks and a tab around, enable it.
  for (const Case& c : {Case{"4070281000000000007", false}, Case{"407028100000000000777", false},
                        Case{"4070281000000000007a", false}, Case{"4070281000000000007٣", false},
                        Case{"", false}, Case{"  " + MANUAL + " \t", true}}) {
    sber.manual_account = c.typed;
    // One frame per case is enough, as the field is set directly before drawing.
    frame();
    EXPECT_EQ(get(Kind::Button, "➕ в список").enabled, c.enabled) << c.typed;
  }
  // The field still holds the last case, so the click adds MANUAL with the blanks stripped and
  // empties the field.
  window().click(Kind::Button, "➕ в список");
  EXPECT_EQ(sber.manual_account, "");
  // Added numbers are appended after those already ticked.
  EXPECT_EQ(saved_accounts(), (std::vector<std::string>{ACC1, MANUAL}));

  // A number already listed only empties the field.
  sber.manual_account = ACC1;
  settle();
  window().click(Kind::Button, "➕ в список");
  EXPECT_EQ(sber.manual_account, "");
  // ACC1 is not added a second time.
  EXPECT_EQ(sber.settings.profiles[0].accounts, (std::vector<std::string>{ACC1, MANUAL}));

  // Clearing saves the empty list too, and with nothing ticked the tab shows the hint to tick at
  // least one account.
  window().click(Kind::Button, "Очистить список");
  EXPECT_TRUE(saved_accounts().empty());
  EXPECT_NE(window().drawn().find(Kind::Label, "Отметьте хотя бы один счёт галочкой."), nullptr);
}

TEST_F(SberTab, TypingANumberEnablesTheButtonOnTheNextFrame) {
  sber.settings.profiles = {profile("Основной", "tok", {})};
  frame();
  // Typing goes through the harness this time, with a leading blank, rather than setting
  // manual_account directly.
  window().type_into(window().get(Kind::TextField, "", "20 цифр"), " " + MANUAL);
  // The button reads the field as it stood when drawn, so the typed number enables it only on a
  // later frame.
  settle();
  window().click(Kind::Button, "➕ в список");
  // The blank was stripped before the number was stored.
  EXPECT_EQ(sber.settings.profiles[0].accounts, std::vector<std::string>{MANUAL});
}

TEST_F(SberTab, TheModeChoosesTheDateRowsAndTheirEditsCountOnTheSameFrame) {
  sber.settings.profiles = {profile("Основной", "tok", {ACC1, ACC2})};
  settle();
  // The click redraws at once: period mode shows "с:" and "по:" rows and hides the start row of
  // the since-last-export mode.
  window().click(Kind::Radio, "период");
  const ui::Recorder& drawn = window().drawn();
  EXPECT_NE(drawn.find(Kind::Label, "с:"), nullptr);
  EXPECT_NE(drawn.find(Kind::Label, "по:"), nullptr);
  EXPECT_EQ(drawn.find(Kind::Label, "если выгрузки не было — начать с:"), nullptr);

  // Worked plan: 2024-01-30 to 2024-02-01 is three days, and three days for two accounts make six
  // requests, as the button and the plan line show.
  sber.from_date = "2024-01-30";
  sber.to_date = "2024-02-01";
  frame();
  EXPECT_NE(window().drawn().find(Kind::Button, "📥 Скачать выписки 1C (6)"), nullptr);
  EXPECT_NE(window().drawn().find(Kind::Label, "к скачиванию: 2 счёт(ов) в 1 аккаунт(ах) → 6 запрос(ов)"), nullptr);

  // An end before the start gives an empty date list: the button counts zero, is disabled, and the
  // tab asks to check the format and order.
  sber.to_date = "2024-01-29";
  frame();
  EXPECT_FALSE(get(Kind::Button, DOWNLOAD_NONE).enabled);
  EXPECT_NE(window().drawn().find(
                Kind::Label, "Список дат пуст — проверьте формат дат (ГГГГ-ММ-ДД) и порядок «с … по …»."),
            nullptr);

  // One-date mode shows a "Дата:" row with a single date field, found by its hint.
  window().click(Kind::Radio, "одну дату");
  EXPECT_NE(window().drawn().find(Kind::Label, "Дата:"), nullptr);
  // Text that is not a date empties the plan on the frame of the typing itself.
  window().type_into(window().get(Kind::TextField, "", "ГГГГ-ММ-ДД"), "x");
  EXPECT_NE(window().drawn().find(Kind::Button, DOWNLOAD_NONE), nullptr);
}

TEST_F(SberTab, TheDownloadButtonIsDisabledWhileBusyAndWithAnEmptyPlan) {
  sber.settings.profiles = {profile("Основной", "tok", {ACC1})};
  // One date and one ticked account: one request, so the button reads (1) and is enabled.
  sber.mode = app::DownloadMode::OneDate;
  sber.one_date = DAY;
  frame();
  EXPECT_TRUE(get(Kind::Button, "📥 Скачать выписки 1C (1)").enabled);

  // Only the receiver goes to the state, and with download_rx set the tab treats it as busy; the
  // sender half stays in job for the rest of the test.
  auto [job, rx] = platform::channel<sber::JobMsg>();
  sber.download_rx = std::move(rx);
  frame();
  EXPECT_FALSE(get(Kind::Button, "📥 Скачать выписки 1C (1)").enabled);
  // A click on the disabled button plans no tasks.
  window().click(Kind::Button, "📥 Скачать выписки 1C (1)");
  EXPECT_TRUE(sber.tasks.empty());
  // The other rows stay usable.
  EXPECT_TRUE(get(Kind::Button, "🔄 Обновить счета").enabled);

  // Without a receiver the state is no longer busy.
  sber.download_rx.reset();
  // Counting all profiles does not help when the only profile lost its token: no profile is both
  // logged in and ticked, so the plan is empty.
  sber.all_profiles = true;
  sber.settings.profiles[0].access_token = "";  // nobody both logged in and ticked
  frame();
  EXPECT_FALSE(get(Kind::Button, DOWNLOAD_NONE).enabled);
  EXPECT_NE(window().drawn().find(Kind::Label, "Отметьте хотя бы один счёт галочкой."), nullptr);
}

TEST_F(SberTab, MoreThanTenErrorsShowTenLinesAndTheRest) {
  sber.settings.profiles = {profile("Основной", "tok", {})};
  // Twelve errors: the heading plus the first ten make eleven red lines, and the other two are
  // summed up in one line that is not red.
  for (int i = 1; i <= 12; ++i) sber.errors.emplace_back(fmt::format("счёт {}", i), "отказ");
  const ui::Recorder& drawn = frame();
  std::vector<std::string> red = coloured(drawn, ui::LIGHT_RED);
  ASSERT_EQ(red.size(), 11u);
  EXPECT_EQ(red[0], "Ошибки по счетам:");
  EXPECT_EQ(red[10], "счёт 10: отказ");
  EXPECT_NE(drawn.find(Kind::Label, "…и ещё 2 ошибок"), nullptr);
  // The error list is capped in height, with a pixel of slack.
  EXPECT_LE(drawn.find(Kind::ScrollArea, "sber_errors")->rect.height, 141.0f);

  // Exactly ten errors leave nothing for the summary line.
  sber.errors.resize(10);
  EXPECT_FALSE(frame().shows("…и ещё"));
}

TEST_F(SberTab, LongListsScrollWithinTheirHeights) {
  sber.settings.profiles = {profile("Основной", "tok", {})};
  for (int i = 0; i < 30; ++i) {
    // Each number is an 18-digit prefix plus two digits, twenty in all, from ...00 to ...29.
    sber.accounts.push_back({.number = fmt::format("407028100000000001{:02}", i), .label = "счёт"});
    sber.errors.emplace_back(fmt::format("задача {}", i), "отказ");
  }
  // After two frames the scroll areas have their full heights: 180 for the accounts and 140 for
  // the errors, however long the lists.
  const ui::Recorder& drawn = settle();
  EXPECT_NEAR(drawn.find(Kind::ScrollArea, "sber_accounts_list")->rect.height, 180.0f, 1.0f);
  EXPECT_NEAR(drawn.find(Kind::ScrollArea, "sber_errors")->rect.height, 140.0f, 1.0f);
}

TEST_F(SberTab, TheFileListShowsFileNamesOnlyWithinItsHeight) {
  sber.settings.profiles = {profile("Основной", "tok", {})};
  // Thirty files, then two more put at the front, make the 32 the count shows.
  for (int i = 0; i < 30; ++i) sber.files.push_back(dir() / "выписки" / DAY / fmt::format("Сбербанк_{}.txt", i));
  // The first name is not valid UTF-8, and the second path ends in a separator, so it has no file
  // name.
  sber.files.insert(sber.files.begin(), {fs::path("/out") / DAY / "\xff\xfe.txt", fs::path("/out/") / DAY / ""});
  const ui::Recorder& drawn = settle();
  EXPECT_NEAR(drawn.find(Kind::ScrollArea, "sber_files")->rect.height, 120.0f, 1.0f);
  EXPECT_NE(drawn.find(Kind::Label, "Скачано файлов: 32"), nullptr);
  std::vector<std::string> names;
  for (const ui::Drawn& item : drawn.items) {
    if (item.kind == Kind::Mono) names.push_back(item.text);
  }
  // names[0] is the folder line, which is also drawn as Mono.
  ASSERT_GE(names.size(), 4u);  // the folder line, then the files (those out of view may be left out)
  EXPECT_EQ(names[1], "\uFFFD\uFFFD.txt");  // a name that is not UTF-8, lossily
  EXPECT_EQ(names[2], "");                  // a path without a file name
  EXPECT_EQ(names[3], "Сбербанк_0.txt");
}

TEST_F(SberTab, OpenCreatesTheFolderAndHandsItToTheFileManager) {
  sber.settings.profiles = {profile("Основной", "tok", {})};
  // A relative folder is taken under the program folder.
  sber.settings.output_dir = "архив";
  // Collects what the tab hands to the file manager in place of opening one.
  test_support::BrowserStub opener;
  settle();
  window().click(Kind::Button, "Открыть");
  EXPECT_TRUE(fs::is_directory(dir() / "архив"));
  // The folder exists after the click, and its full path is the one argument of the single call.
  EXPECT_EQ(opener.wait_for_calls(1), std::vector<std::vector<std::string>>{{(dir() / "архив").string()}});
}

TEST_F(SberTab, TheFolderLineReadsTheMailSettingsOnlyWhenTheyChanged) {
  sber.settings.profiles = {profile("Основной", "tok", {})};
  const fs::path config = dir() / "mail_config.json";
  // With no folder in the bank settings, the tab shows the folder of the mail settings.
  mail::Settings mail_settings;
  mail_settings.password = "пароль почты";
  mail_settings.output_dir = "first";
  // The save writes mail_config.json into the program folder both tabs share.
  ASSERT_TRUE(mail_settings.save(dir()));
  settle();
  EXPECT_NE(window().drawn().find(Kind::Mono, (dir() / "first").string()), nullptr);

  // Another folder of the same length written behind the window's back, with the file's time put back: the line is
  // not worked out again, so the file was not read again.
  const auto written = fs::last_write_time(config);
  // Reading and writing text of the same length, then putting back the old time, leaves both the
  // file's time and its size as they were.
  std::string text = test_support::read_text(config);
  // 7 is the length of "first" with its two quotes, the same as "other" with its quotes.
  text.replace(text.find("\"first\""), 7, "\"other\"");
  test_support::write_text(config, text);
  fs::last_write_time(config, written);
  frame();
  EXPECT_NE(window().drawn().find(Kind::Mono, (dir() / "first").string()), nullptr);

  // A save shows at once.
  mail_settings.output_dir = "второй";
  // A real save changes the file's time, so the next frame reads it and shows the new folder.
  ASSERT_TRUE(mail_settings.save(dir()));
  frame();
  EXPECT_NE(window().drawn().find(Kind::Mono, (dir() / "второй").string()), nullptr);
  // The bank settings' own folder needs no file at all.
  sber.settings.output_dir = "/srv/банк";
  frame();
  EXPECT_NE(window().drawn().find(Kind::Mono, "/srv/банк"), nullptr);
}

// --- a batch started by the button ------------------------------------------------------------------------------

TEST_F(SberTab, AClickDownloadsStraightFromTheBankAndShowsTheOutcome) {
  test_support::FastPauses pauses;
  test_support::StatementBank bank;
  bank.env.set("SBER_CERT_PASSWORD", "wrong");  // the password typed on the accounts tab wins
  // The password from the accounts tab, kept in the state.
  sber.cert_password = "pw";
  // "bad" is an account the bank does not know, so its task fails with HTTP 500 while ACC1
  // succeeds.
  sber.settings.profiles = {profile("Основной", "tok", {ACC1, "bad"})};
  sber.mode = app::DownloadMode::OneDate;
  sber.one_date = DAY;
  // What the last batch left behind goes at the click.
  sber.files = {"old.txt"};
  sber.errors = {{"старая", "ошибка"}};
  sber.skipped = {"старый пропуск"};
  sber.error = "старая ошибка";
  settle();
  // Two accounts on one date make two requests.
  window().click(Kind::Button, "📥 Скачать выписки 1C (2)");
  EXPECT_TRUE(sber.busy());
  // From the click the tab is busy and the gold status counts the requests.
  EXPECT_EQ(coloured(window().drawn(), ui::GOLD), std::vector<std::string>{"Запрос выписок: 2 шт…"});
  // The previous batch's files, skips, errors and error line are all cleared at the click.
  EXPECT_TRUE(sber.files.empty() && sber.skipped.empty() && sber.errors.empty() && !sber.error);
  EXPECT_EQ(sber.tasks.size(), 2u);

  until_idle();
  const ui::Recorder& drawn = window().drawn();
  EXPECT_NE(drawn.find(Kind::Label, "Скачано файлов: 1"), nullptr);
  EXPECT_NE(drawn.find(Kind::Mono, "Сбербанк_" + ACC1 + ".txt"), nullptr);
  EXPECT_EQ(coloured(drawn, ui::GOLD), std::vector<std::string>{"Готово: скачано 1, пропущено 0, ошибок 1."});
  EXPECT_EQ(coloured(drawn, ui::LIGHT_RED),
            (std::vector<std::string>{"Ошибки по счетам:",
                                      "2/2: [Основной] bad за " + DAY +
                                          ": /fintech/api/v1/statement/files: HTTP 500 Internal Server Error no "
                                          "such account"}));
  EXPECT_TRUE(fs::is_regular_file(dir() / "выписки" / DAY / ("Сбербанк_" + ACC1 + ".txt")));
  // Only the downloaded account gets its last export date moved to the day.
  EXPECT_EQ(sber::Settings::load(dir()).current_profile().last_downloaded,
            (std::map<std::string, std::string>{{ACC1, DAY}}));
  // The bank took an order only for ACC1.
  EXPECT_EQ(bank.orders(), std::vector<std::string>{ACC1});
  // Each request the bank recorded came with the same client certificate name.
  for (const auto& request : bank.bank.requests()) EXPECT_EQ(request.client_cn, "ООО Ромашка") << request.path;
}

TEST_F(SberTab, AClickDownloadsThroughTheBrokerIntoTheSettingsFolderAndCountsTheSkipped) {
  test_support::FastPauses pauses;
  test_support::FakeBroker broker;
  test_support::serve_broker_statements(broker);
  broker.start();
  sber.settings.use_broker = true;
  sber.settings.broker_url = broker.base_url();
  sber.settings.broker_api_key = "key";
  // A relative output folder, so files land in dir()/папка.
  sber.settings.output_dir = "папка";
  sber.settings.profiles = {profile("Основной", "tok", {ACC1, ACC2})};
  sber.mode = app::DownloadMode::Period;
  // A period of one day: from and to are both DAY, one request per account.
  sber.from_date = sber.to_date = DAY;
  const fs::path out = dir() / "папка";
  fs::create_directories(out / DAY);
  // A file already there for ACC1; with the no-overwrite box ticked by default, its task is
  // skipped.
  test_support::write_text(out / DAY / ("Сбербанк_" + ACC1 + ".txt"), "уже есть");
  settle();
  window().click(Kind::Button, "📥 Скачать выписки 1C (2)");
  EXPECT_EQ(coloured(window().drawn(), ui::GOLD), std::vector<std::string>{"Запрос выписок: 2 шт…"});

  until_idle();
  const ui::Recorder& drawn = window().drawn();
  EXPECT_NE(drawn.find(Kind::Label, "пропущено (файл уже есть): 1"), nullptr);
  // A skip is listed like an error, with its place in the batch, profile, account and date, then
  // the name of the file found.
  EXPECT_EQ(sber.skipped, std::vector<std::string>{"1/2: [Основной] " + ACC1 + " за " + DAY +
                                                   " — уже есть (Сбербанк_" + ACC1 + ".txt)"});
  EXPECT_NE(drawn.find(Kind::Mono, "Сбербанк_" + ACC2 + ".txt"), nullptr);
  EXPECT_EQ(sber.files, std::vector<fs::path>{out / DAY / ("Сбербанк_" + ACC2 + ".txt")});
  // A skipped task is not among the saved files and moves no date.
  EXPECT_EQ(sber::Settings::load(dir()).current_profile().last_downloaded,
            (std::map<std::string, std::string>{{ACC2, DAY}}));
  const auto orders = broker.requests_to("/api/v1/statement");
  ASSERT_EQ(orders.size(), 1u);
  // The one order carries both the broker's API key and the profile's token.
  EXPECT_EQ(orders[0].header("X-Api-Key"), "key");
  EXPECT_EQ(orders[0].header("Authorization"), "Bearer tok");
}

// A file without a statement is an error of its account, shown in red: not among the files received, and that
// account's last export date stays where it was. Through the bank and through the broker alike.
TEST_F(SberTab, AFileWithoutAStatementIsAnErrorAndMovesNoLastExportDate) {
  test_support::FastPauses pauses;
  test_support::StatementBank bank;
  test_support::FakeBroker broker;
  // The broker is given the bank's file set, so both paths serve the same page for ACC2.
  test_support::serve_broker_statements(broker, &bank.files);
  broker.start();
  // An HTML page where the statement for ACC2 should be.
  bank.files.set(ACC2, "<html><body>Ошибка сервера</body></html>");
  sber.cert_password = "pw";
  // Broker settings are set once; use_broker picks the path in each round.
  sber.settings.broker_url = broker.base_url();
  sber.settings.broker_api_key = "key";
  sber.mode = app::DownloadMode::OneDate;
  sber.one_date = DAY;
  const fs::path out = dir() / "выписки" / DAY;
  // Both rounds share the state; each clears the statements folder first, so the bank round's
  // files do not make the broker round skip.
  for (const bool use_broker : {false, true}) {
    SCOPED_TRACE(use_broker ? "broker" : "bank");
    fs::remove_all(dir() / "выписки");
    sber.settings.use_broker = use_broker;
    sber::Profile main = profile("Основной", "tok", {ACC1, ACC2});
    // A date well before DAY; in one-date mode it does not change the plan, and it must come
    // through unchanged.
    main.last_downloaded = {{ACC2, "2024-01-15"}};
    // The profile is set again each round, so the dates the first round stored in memory do not
    // carry into the second.
    sber.settings.profiles = {main};
    settle();
    window().click(Kind::Button, "📥 Скачать выписки 1C (2)");
    until_idle();

    const std::string item = "2/2: [Основной] " + ACC2 + " за " + DAY;
    EXPECT_EQ(coloured(window().drawn(), ui::LIGHT_RED),
              (std::vector<std::string>{"Ошибки по счетам:", item + ": получен файл без 1C-выписки, сохранён как "
                                                                     "Сбербанк_" + ACC2 + ".не_выписка.txt"}));
    EXPECT_EQ(coloured(window().drawn(), ui::GOLD),
              std::vector<std::string>{"Готово: скачано 1, пропущено 0, ошибок 1."});
    EXPECT_EQ(sber.files, std::vector<fs::path>{out / ("Сбербанк_" + ACC1 + ".txt")});
    EXPECT_EQ(sber::Settings::load(dir()).current_profile().last_downloaded,
              (std::map<std::string, std::string>{{ACC1, DAY}, {ACC2, "2024-01-15"}}));
    // The kept file holds the page as received, and no file under the statement name exists.
    EXPECT_EQ(test_support::read_text(out / ("Сбербанк_" + ACC2 + ".не_выписка.txt")),
              "<html><body>Ошибка сервера</body></html>");
    EXPECT_FALSE(fs::exists(out / ("Сбербанк_" + ACC2 + ".txt")));
  }
}

TEST_F(SberTab, ABrokerWithoutAddressShowsTheClientsErrorAndLeavesBusyOff) {
  sber.settings.use_broker = true;
  // An empty address makes the client fail before any job starts.
  sber.settings.broker_url = "";
  sber.settings.profiles = {profile("Основной", "tok", {ACC1})};
  settle();
  window().click(Kind::Button, "📥 Скачать выписки 1C (1)");
  // The failure comes on the click itself: no job, so busy() stays false and the button stays
  // enabled.
  EXPECT_FALSE(sber.busy());
  EXPECT_EQ(coloured(window().drawn(), ui::LIGHT_RED), std::vector<std::string>{"не задан адрес сервиса"});
  // The gold request line is still drawn, beside the red error.
  EXPECT_EQ(coloured(window().drawn(), ui::GOLD), std::vector<std::string>{"Запрос выписок: 1 шт…"});
  EXPECT_TRUE(get(Kind::Button, "📥 Скачать выписки 1C (1)").enabled);
  EXPECT_FALSE(sber.download_rx.has_value()) << "no job started";
  // Nothing was downloaded, so the statements folder was not even created.
  EXPECT_FALSE(fs::exists(dir() / "выписки"));
}

}  // namespace
