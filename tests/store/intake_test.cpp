#include "store/intake.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "store/dates.h"
#include "store/statement.h"
#include "support/deflate64_writer.h"
#include "support/seven_zip.h"
#include "support/statements.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using test_support::SampleStatement;
using test_support::sample_statement;
using test_support::TempDir;
using test_support::to_windows1251;
using test_support::ZipWriter;

constexpr const char* ACCOUNT = "40702810938000012345";

struct Lines {
  std::vector<std::string> lines;
  LineSink sink() {
    return [this](std::string line) { lines.push_back(std::move(line)); };
  }
};

std::string contents(const fs::path& p) { return platform::read_file(p).value_or("<unreadable>"); }

ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A statement without the keys the test names: "" drops a header key from the sample.
std::string without(std::string text, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    size_t at;
    while ((at = text.find("\n" + key + "=")) != std::string::npos) {
      const size_t end = text.find('\n', at + 1);
      text.erase(at + 1, end - at);
    }
  }
  return text;
}

TEST(Intake, StoresOneStatementUnderItsDateBankAndAccount) {
  TempDir tmp;
  const fs::path out = tmp / "out";
  const std::string data = to_windows1251(sample_statement());
  Lines log;
  auto saved = mail::intake_statements(data, "x.TXT", out, std::nullopt, log.sink());
  ASSERT_TRUE(saved) << saved.error();
  const fs::path expected = out / "2024-02-01" / ("Сбербанк_" + std::string(ACCOUNT) + ".txt");
  ASSERT_EQ(*saved, std::vector<fs::path>{expected});
  EXPECT_EQ(contents(expected), data) << "the bytes are stored as they came, windows-1251 included";
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "  банк: Сбербанк | счёт: 40702810938000012345 | период: 01.02.2024…29.02.2024 | "
                          "операций: 2 | владелец: ООО \"Ромашка\" (ИНН 7701234567) → " +
                              expected.string());

  // The same file again: nothing written, the path counts as stored.
  const ino_t before = inode(expected);
  log.lines.clear();
  saved = mail::intake_statements(data, "x.TXT", out, std::nullopt, log.sink());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, std::vector<fs::path>{expected});
  EXPECT_EQ(log.lines, std::vector<std::string>{"  уже есть: " + expected.string()});
  EXPECT_EQ(inode(expected), before);

  // Another content under the same name replaces the file.
  const std::string changed = sample_statement({.documents = 3});
  saved = mail::intake_statements(changed, "x.txt", out, std::nullopt, log.sink());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(contents(expected), changed);
}

TEST(Intake, NamesAndSummaries) {
  const std::string today = sber::today();
  const std::string sample = sample_statement();
  const std::string no_owner_bank = without(sample, {"ПлательщикБанк1", "ПолучательБанк1"});
  const std::string no_bank_no_sender = without(no_owner_bank, {"Отправитель"});
  const std::string unnamed_sender = [&] {
    std::string s = no_owner_bank;
    s.replace(s.find("СберБизнес"), std::string("СберБизнес").size(), "1С:Предприятие");
    return s;
  }();
  struct Case {
    const char* what;
    std::string data;
    std::string name;
    std::optional<std::string> hint;
    std::string path;  // under the output folder
    std::string summary;
  } cases[] = {
      {"no ДатаНачала: today", without(sample, {"ДатаНачала"}), "a.txt", std::nullopt,
       today + "/Сбербанк_40702810938000012345.txt",
       "банк: Сбербанк | счёт: 40702810938000012345 | период: — | операций: 2 | владелец: ООО \"Ромашка\" "
       "(ИНН 7701234567)"},
      {"no bank, hint given, sender shown", unnamed_sender, "a.txt", "Сбербанк",
       "2024-02-01/Сбербанк_40702810938000012345.txt",
       "банк: не определён (Отправитель: 1С:Предприятие) | счёт: 40702810938000012345 | период: "
       "01.02.2024…29.02.2024 | операций: 2 | владелец: ООО \"Ромашка\" (ИНН 7701234567)"},
      {"no bank, no sender, no hint", no_bank_no_sender, "a.txt", std::nullopt,
       "2024-02-01/Банк_40702810938000012345.txt",
       "банк: не определён | счёт: 40702810938000012345 | период: 01.02.2024…29.02.2024 | операций: 2 | "
       "владелец: ООО \"Ромашка\" (ИНН 7701234567)"},
      {"no РасчСчет: account from the name", without(no_bank_no_sender, {"РасчСчет"}),
       "выписка_20240201_40702810000000000777.txt", std::nullopt, "2024-02-01/Банк_40702810000000000777.txt",
       "банк: не определён | счёт: — | период: 01.02.2024…29.02.2024 | операций: 2"},
      {"account run in a folder part, longer run cut to 20", without(no_bank_no_sender, {"РасчСчет"}),
       "4070281000000000077799/a.txt", std::nullopt, "2024-02-01/Банк_40702810000000000777.txt",
       "банк: не определён | счёт: — | период: 01.02.2024…29.02.2024 | операций: 2"},
      {"no account anywhere", without(no_bank_no_sender, {"РасчСчет"}), "выписка_1234567890123456789.txt",
       std::nullopt, "2024-02-01/Банк_без_счета.txt",
       "банк: не определён | счёт: — | период: 01.02.2024…29.02.2024 | операций: 2"},
      {"one-day period, owner without tax number",
       without(sample_statement({.date_to = "01.02.2024", .owner_inn = ""}), {"ПолучательИНН", "ПлательщикИНН"}),
       "statement.1C", std::nullopt, "2024-02-01/Сбербанк_40702810938000012345.1c",
       "банк: Сбербанк | счёт: 40702810938000012345 | период: 01.02.2024 | операций: 2 | владелец: ООО \"Ромашка\""},
      {"DD.MM.YYYY not range-checked", sample_statement({.date_from = "99.99.2024"}), "statement", std::nullopt,
       "2024-99-99/Сбербанк_40702810938000012345.txt", ""},
      {"1.2.2024 is another form: today", sample_statement({.date_from = "1.2.2024"}), "statement.backup",
       std::nullopt, today + "/Сбербанк_40702810938000012345.txt", ""},
      {"ISO date is another form: today", sample_statement({.date_from = "2024-01-05"}), "a.b/c", std::nullopt,
       today + "/Сбербанк_40702810938000012345.txt", ""},
      {"a final dot", sample, "x.", std::nullopt, "2024-02-01/Сбербанк_40702810938000012345.txt", ""},
      {"five-byte extension, lower-cased", sample, "x.ABCDE", std::nullopt,
       "2024-02-01/Сбербанк_40702810938000012345.abcde", ""},
      {"sanitized bank part", sample_statement({.sender = "1С", .owner_bank = "АО Банк: Юг"}), "x.txt", std::nullopt,
       "2024-02-01/АО_Банк__Юг_40702810938000012345.txt", ""},
      {"bank part of dots and blanks", sample, "x.txt", " .. ", "2024-02-01/Сбербанк_40702810938000012345.txt", ""},
      {"hint of dots and blanks", no_bank_no_sender, "x.txt", " .. ", "2024-02-01/выписка_1c_40702810938000012345.txt",
       ""},
      {"account with a path in it", sample_statement({.account = "../../etc/passwd"}), "x.txt", std::nullopt,
       "2024-02-01/Сбербанк_passwd.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    Lines log;
    auto saved = mail::intake_statements(c.data, c.name, tmp.path(), c.hint, log.sink());
    ASSERT_TRUE(saved) << saved.error();
    const fs::path expected = tmp / c.path;
    ASSERT_EQ(*saved, std::vector<fs::path>{expected});
    EXPECT_EQ(contents(expected), c.data);
    ASSERT_EQ(log.lines.size(), 1u);
    if (!c.summary.empty()) {
      EXPECT_EQ(log.lines[0], "  " + c.summary + " → " + expected.string());
    }
  }
}

TEST(Intake, NotAStatementIsSkippedSilently) {
  TempDir tmp;
  for (const std::string& data : {std::string(), std::string("%PDF-1.7\n"), std::string("1cclientbankexchange")}) {
    Lines log;
    auto saved = mail::intake_statements(data, "a.txt", tmp.path(), "Сбербанк", log.sink());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(saved->empty());
    EXPECT_TRUE(log.lines.empty());
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(Intake, FolderAndWriteFailures) {
  TempDir tmp;
  const std::string data = sample_statement();
  Lines log;

  // The output folder is a file. Such failures lie in the output folder, not in the data.
  ASSERT_TRUE(platform::write_file_atomic(tmp / "file", "x"));
  mail::IntakeFailure failure = mail::IntakeFailure::Data;
  auto saved = mail::intake_statements(data, "a.txt", tmp / "file", std::nullopt, log.sink(), failure);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "не удалось создать папку " + (tmp / "file" / "2024-02-01").string() + ": Not a directory");
  EXPECT_EQ(failure, mail::IntakeFailure::Output);

  // A folder stands where the statement should go; in a ZIP archive as well.
  const fs::path target = tmp / "out" / "2024-02-01" / "Сбербанк_40702810938000012345.txt";
  fs::create_directories(target);
  failure = mail::IntakeFailure::Data;
  saved = mail::intake_statements(data, "a.txt", tmp / "out", std::nullopt, log.sink(), failure);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "не удалось сохранить " + target.string() + ": Is a directory");
  EXPECT_EQ(failure, mail::IntakeFailure::Output);
  failure = mail::IntakeFailure::Data;
  saved = mail::intake_statements(ZipWriter().deflated("a.txt", data).bytes(), "a.zip", tmp / "out", std::nullopt,
                                  log.sink(), failure);
  ASSERT_FALSE(saved);
  EXPECT_EQ(failure, mail::IntakeFailure::Output);

  // An archive that cannot be opened is the data's fault.
  failure = mail::IntakeFailure::Output;
  saved = mail::intake_statements("PK not an archive", "a.zip", tmp / "out", std::nullopt, log.sink(), failure);
  ASSERT_FALSE(saved);
  EXPECT_EQ(failure, mail::IntakeFailure::Data);

  EXPECT_TRUE(log.lines.empty());
}

// A path that a caller keeps for a newer statement is left as it is, whatever is there, and counts among the paths
// the intake gives, though not among the files it stored; any other path is stored as before.
TEST(Intake, LeavesAPathKeptForANewerStatement) {
  const std::string data = sample_statement();
  struct Case {
    const char* name;
    bool kept;
    std::optional<std::string> there;  // the file before; none: no file, nor its folder
    std::optional<std::string> after;  // none: no file
    std::string line;                  // before the path
    bool stored;
  } cases[] = {
      {"kept, another file there", true, "newer", "newer", "  оставляю выписку более нового письма: ", false},
      {"kept, the file removed", true, std::nullopt, std::nullopt, "  оставляю выписку более нового письма: ", false},
      {"kept, the same bytes there", true, data, data, "  оставляю выписку более нового письма: ", false},
      {"not kept, another file there", false, "older", data, "  банк: Сбербанк | ", true},
      {"not kept, the same bytes there", false, data, data, "  уже есть: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path path = tmp / "2024-02-01" / "Сбербанк_40702810938000012345.txt";
    if (c.there) {
      fs::create_directories(path.parent_path());
      ASSERT_TRUE(platform::write_file_atomic(path, *c.there));
    }
    std::vector<fs::path> asked;
    const mail::KeptForNewer kept = [&](const fs::path& p) {
      asked.push_back(p);
      return c.kept;
    };
    Lines log;
    mail::IntakeRecord record;
    auto saved = mail::intake_statements(data, "a.txt", tmp.path(), std::nullopt, log.sink(), kept, record);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, std::vector{path});
    EXPECT_EQ(asked, std::vector{path});
    EXPECT_EQ(record.stored, c.stored ? std::vector{path} : std::vector<fs::path>{});
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(log.lines[0].starts_with(c.line)) << log.lines[0];
    EXPECT_TRUE(log.lines[0].ends_with(path.string())) << log.lines[0];
    EXPECT_EQ(fs::exists(path) ? std::optional(contents(path)) : std::nullopt, c.after);
    EXPECT_EQ(fs::exists(path.parent_path()), c.there.has_value()) << "a kept path's folder is not created";
  }
}

TEST(StatementPlace, TheDateFolderAndTheFileNameAsTheirBytes) {
  const struct {
    fs::path path;
    std::string place;
  } cases[] = {
      {"/out/2024-02-01/Сбербанк_40702810938000012345.txt", "2024-02-01/Сбербанк_40702810938000012345.txt"},
      {"out/2024-02-01/\xFF\xFE.txt", "2024-02-01/\xFF\xFE.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::statement_place(c.path), c.place) << c.place;
}

TEST(SanitizeFileName, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"АО Банк: Юг", "АО_Банк__Юг"},
      {" .. ", "выписка_1c"},
      {"", "выписка_1c"},
      {" .x. ", "x"},
      {". x .", "_x_"},
      {"..\\..\\etc\\passwd", "passwd"},
      {"a/b\\c d", "c_d"},
      {"dir/", "выписка_1c"},
      {"a\"b*c:d<e>f?g|h", "a_b_c_d_e_f_g_h"},
      {"tab\there\x7f\xC2\x85\xC2\x9F\xC2\xA0" "end", "tab_here___\xC2\xA0" "end"},
      {"\xE2\x80\x83Сбербанк\xE2\x80\x83", "Сбербанк"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mail::sanitize_file_name(c.in), c.out);
  }
}

TEST(ReplaceForbiddenChars, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {std::string("\0\x01\x1f", 3), "___"},
      {" !#", " !#"},
      {"\"*:<>?|", "_______"},
      {"/\\.", "/\\."},
      {"\x7f\xC2\x80\xC2\x9F\xC2\xA0", "___\xC2\xA0"},
      {"Выписка №5", "Выписка №5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mail::replace_forbidden_chars(c.in), c.out);
  }
}

// ---- Names and fields from outside ----

// What every stored name must be: short enough for a name component together with the temporary name it is
// written under, UTF-8, and free of control characters.
void expect_writable_name(const fs::path& path) {
  const std::string name = path.filename().string();
  EXPECT_LE(name.size(), platform::MAX_WRITTEN_NAME_BYTES) << name;
  EXPECT_TRUE(platform::is_valid_utf8(name)) << name;
  EXPECT_EQ(mail::replace_forbidden_chars(name), name);
}

// The account part of a shortened name: "<start>~<16 hexadecimal digits>", an account that would itself fit.
std::string shortened_form(const std::string& bank, const std::string& account) {
  const std::string name = mail::statement_file_name(bank, account, "txt");
  const std::string prefix = bank + "_";
  return name.substr(prefix.size(), name.size() - prefix.size() - std::string(".txt").size());
}

TEST(StatementFileName, OnlyANameTooLongIsShortened) {
  const size_t longest = platform::MAX_WRITTEN_NAME_BYTES;
  const std::string fitting(longest - std::string("B_.txt").size(), '1');
  EXPECT_EQ(mail::statement_file_name("Сбербанк", ACCOUNT, "txt"), "Сбербанк_" + std::string(ACCOUNT) + ".txt");
  EXPECT_EQ(mail::statement_file_name("B", fitting, "txt"), "B_" + fitting + ".txt");
  // One digit more than fits; its shortened form fits as an account of its own.
  const std::string long_account(longest - std::string("Сбербанк_.txt").size() + 1, '4');

  struct Case {
    const char* what;
    std::string bank, account;
    std::string other = {};  // an account that must get another name
  } cases[] = {
      {"one digit too long", "Сбербанк", long_account, shortened_form("Сбербанк", long_account)},
      {"the shortened form of a long account", "Сбербанк", shortened_form("Сбербанк", long_account), long_account},
      {"one byte too long", "B", fitting + "1"},
      {"a 300-digit account", "Сбербанк", std::string(300, '4')},
      {"Cyrillic cut at a character boundary", "Сбербанк", [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "Щ";
         return s + "1";
       }()},
      {"a long bank as well", std::string(400, 'b'), std::string(400, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = mail::statement_file_name(c.bank, c.account, "txt");
    expect_writable_name(name);
    EXPECT_GE(name.size(), longest - 1) << "as much of the name as fits is kept";
    EXPECT_TRUE(name.ends_with(".txt"));
    const std::string start = mail::sanitize_file_name(c.bank) + "_" + mail::sanitize_file_name(c.account);
    EXPECT_TRUE(start.starts_with(name.substr(0, name.find('~')))) << name;
    // Another account that differs only in its last character gets a name of its own, every time the same.
    EXPECT_NE(name, mail::statement_file_name(c.bank, c.account + "2", "txt"));
    EXPECT_EQ(name, mail::statement_file_name(c.bank, c.account, "txt"));
    if (!c.other.empty()) {
      EXPECT_NE(name, mail::statement_file_name(c.bank, c.other, "txt"));
    }
  }
}

// A short account that ends like a shortened name gets such an end of its own; one that only resembles it stays.
TEST(StatementFileName, AnAccountEndingLikeAShortenedNameGetsAnEndOfItsOwn) {
  for (const char* account : {"1~0123456789abcdef", "1~0123456789ABCDEF", "~fedcba9876543210"}) {
    SCOPED_TRACE(account);
    const std::string name = mail::statement_file_name("B", account, "txt");
    EXPECT_TRUE(name.starts_with("B_" + std::string(account) + "~")) << name;
    EXPECT_EQ(name.size(), std::string("B_").size() + std::string(account).size() + 17 + 4) << name;
    EXPECT_NE(name, mail::statement_file_name("B", name.substr(2, name.size() - 6), "txt"));
  }
  EXPECT_NE(mail::statement_file_name("B", "1~0123456789abcdef", "txt"),
            mail::statement_file_name("B", "1~0123456789ABCDEF", "txt"));
  for (const char* account : {"1~0123456789abcde", "1~0123456789abcdeg", "1~0123456789abcdef1", "1-0123456789abcdef"}) {
    EXPECT_EQ(mail::statement_file_name("B", account, "txt"), "B_" + std::string(account) + ".txt");
  }
}

// Where a bank download keeps bytes that hold no statement: the statement's name with a mark before the extension,
// shortened the same way; no statement ever gets that name, not even one whose account ends in the mark.
TEST(NotStatementFileName, IsNoStatementsName) {
  EXPECT_EQ(mail::not_statement_file_name("Сбербанк", ACCOUNT, "txt"),
            "Сбербанк_" + std::string(ACCOUNT) + ".не_выписка.txt");
  EXPECT_EQ(mail::not_statement_file_name("Сбербанк", " 1/2:3 ", "zip"), "Сбербанк_2_3.не_выписка.zip");
  const std::string kept = mail::not_statement_file_name("Сбербанк", ACCOUNT, "txt");
  for (const char* mark : {".не_выписка", ".НЕ_ВЫПИСКА", ".Не_Выписка"}) {
    SCOPED_TRACE(mark);
    const std::string account = std::string(ACCOUNT) + mark;
    const std::string name = mail::statement_file_name("Сбербанк", account, "txt");
    EXPECT_TRUE(name.starts_with("Сбербанк_" + account + "~")) << name;
    EXPECT_NE(platform::to_lower(name), platform::to_lower(kept));
  }
  for (const char* account : {"1.не_выписка1", "1не_выписка", "1.не_выписк"}) {
    EXPECT_EQ(mail::statement_file_name("B", account, "txt"), "B_" + std::string(account) + ".txt");
  }
  const std::string long_account(300, '4');
  const std::string shortened = mail::not_statement_file_name("Сбербанк", long_account, "txt");
  expect_writable_name(shortened);
  EXPECT_TRUE(shortened.ends_with(".не_выписка.txt")) << shortened;
  const std::string statement = mail::statement_file_name("Сбербанк", long_account, "txt");
  EXPECT_EQ(shortened.substr(shortened.find('~'), 17), statement.substr(statement.find('~'), 17))
      << "shortened like the statement's name, with the same hash";
}

namespace {

// Takes in a statement of each account, one after the other: each is stored whole, under a writable name of its
// own. Gives the two stored paths.
std::pair<fs::path, fs::path> store_apart(const TempDir& tmp, const std::string& first_account,
                                          const std::string& second_account) {
  const std::string first = to_windows1251(sample_statement({.account = first_account}));
  const std::string second = to_windows1251(sample_statement({.account = second_account}));
  Lines log;
  auto a = mail::intake_statements(first, "a.txt", tmp.path(), std::nullopt, log.sink());
  auto b = mail::intake_statements(second, "b.txt", tmp.path(), std::nullopt, log.sink());
  if (!a || !b || a->size() != 1 || b->size() != 1) {
    ADD_FAILURE() << "not stored once each: " << (a ? "" : a.error()) << " " << (b ? "" : b.error());
    return {};
  }
  EXPECT_NE(a->front(), b->front());
  for (const fs::path& p : {a->front(), b->front()}) expect_writable_name(p);
  EXPECT_EQ(contents(a->front()), first);
  EXPECT_EQ(contents(b->front()), second);
  return {a->front(), b->front()};
}

}  // namespace

// A statement whose account is hundreds of digits long is stored under a name that fits: before, it failed with
// "File name too long" on every run and held the mailbox's checkpoint.
TEST(Intake, LongAccountsAreStoredUnderShortenedNamesOfTheirOwn) {
  TempDir tmp;
  const auto [a, b] = store_apart(tmp, std::string(299, '4') + "1", std::string(299, '4') + "2");
  for (const fs::path& p : {a, b}) {
    EXPECT_TRUE(p.filename().string().starts_with("Сбербанк_" + std::string(150, '4'))) << p;
    EXPECT_EQ(p.parent_path(), tmp / "2024-02-01");
  }

  // The same statement again finds its file under the same shortened name.
  Lines log;
  const std::string first = to_windows1251(sample_statement({.account = std::string(299, '4') + "1"}));
  auto again = mail::intake_statements(first, "a.txt", tmp.path(), std::nullopt, log.sink());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(log.lines, std::vector<std::string>{"  уже есть: " + a.string()});
}

// An account that is the shortened form of a long one: before, both statements went to one file and the second
// replaced the first while both intakes reported it stored.
TEST(Intake, ALongAccountAndItsShortenedFormAreStoredApart) {
  TempDir tmp;
  const std::string long_account(220, '4');
  store_apart(tmp, long_account, shortened_form("Сбербанк", long_account));
}

// A line separator and a right-to-left override in a UTF-8 statement's account stay in the stored name (neither is a
// control character the file system minds), but the progress lines quote the path as an excerpt.
TEST(Intake, TheStoredPathInAProgressLineIsAnExcerpt) {
  TempDir tmp;
  const std::string data = sample_statement({.account = "40702810938000012345\u2028\u202Etxt.exe"});
  Lines log;
  auto saved = mail::intake_statements(data, "a.txt", tmp.path(), std::nullopt, log.sink());
  ASSERT_TRUE(saved) << saved.error();
  saved = mail::intake_statements(data, "a.txt", tmp.path(), std::nullopt, log.sink());
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(log.lines.size(), 2u);
  const std::string shown_name = "Сбербанк_40702810938000012345\\u2028\\u202etxt.exe.txt";
  EXPECT_TRUE(log.lines[0].ends_with(" → " + (tmp / "2024-02-01").string() + "/" + shown_name)) << log.lines[0];
  EXPECT_EQ(log.lines[1], "  уже есть: " + (tmp / "2024-02-01").string() + "/" + shown_name);
}

// NUL and the other control characters in a suggested name (an attachment's filename*=utf-8''a.t%00t, a ZIP entry
// name, a link's name) are replaced like the characters the file system or Windows refuse: before, a NUL made the
// write fail with "Invalid argument" on every run.
TEST(Intake, ControlCharactersInTheSuggestedNameBecomeUnderscores) {
  const std::string data = sample_statement();
  const std::string stem = "2024-02-01/Сбербанк_40702810938000012345.";
  struct Case {
    const char* what;
    std::string name;
    std::string file;  // under the output folder
  } cases[] = {
      {"NUL", std::string("a.t\0t", 5), stem + "t_t"},
      {"control characters", "a.\x01\x1f\x7f", stem + "___"},
      {"C1 control character", "a.t\xC2\x85", stem + "t_"},
      {"characters Windows refuses", "a.t:*?", stem + "t___"},
      {"NUL in a ZIP entry name", ZipWriter().stored(std::string("a.t\0t", 5), data).bytes(), stem + "t_t"},
      {"a control byte in a CP437 entry name", ZipWriter().stored("\x82.\x07t", data).bytes(), stem + "_t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    Lines log;
    const bool zip = c.name.starts_with("PK");
    auto saved = mail::intake_statements(zip ? c.name : data, zip ? "a.zip" : c.name, tmp.path(), std::nullopt,
                                         log.sink());
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(*saved, std::vector<fs::path>{tmp / c.file});
    EXPECT_EQ(contents(tmp / c.file), data);
    expect_writable_name(saved->front());
  }
}

// A field of megabytes makes the entry no statement, and one that is not read leaves the summary line short.
TEST(IntakeZip, HugeFieldsAreNeitherDecodedNorShown) {
  const size_t huge = size_t{4} << 20;
  struct Case {
    const char* what;
    std::string text;
    bool stored;
  } cases[] = {
      {"account", sample_statement({.account = "@"}), false},
      {"payer's name", sample_statement({.owner = "@"}), false},
      {"sender", sample_statement({.sender = "@"}), false},
      {"purpose of payment, not read", [] {
         std::string s = sample_statement();
         s.insert(s.find("ВидОплаты"), "НазначениеПлатежа=@\r\n");
         return s;
       }(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string zip = test_support::zip_with_huge_field(c.text, huge);
    ASSERT_LT(zip.size(), 8192u);
    Lines log;
    auto saved = mail::intake_statements(zip, "a.zip", tmp.path(), std::nullopt, log.sink());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->size(), c.stored ? 1u : 0u);
    EXPECT_EQ(log.lines.size(), c.stored ? 1u : 0u);
    for (const std::string& line : log.lines) EXPECT_LT(line.size(), 1024u);
    if (c.stored) {
      EXPECT_EQ(fs::file_size(saved->front()), huge + to_windows1251(c.text).size() - 1);
    }
  }
}

// Fields up to the bound are stored, and the summary line shows each as one line of a few hundred bytes at most.
TEST(Intake, SummaryShowsAnExcerptOfEachField) {
  TempDir tmp;
  std::string owner;
  for (int i = 0; i < 1000; ++i) owner += "Щ";
  const std::string data =
      to_windows1251(sample_statement({.sender = "1С", .owner = owner, .owner_inn = "77\x1b[2J01", .owner_bank = "@"}));
  Lines log;
  auto saved = mail::intake_statements(data, "a.txt", tmp.path(), "Сбербанк", log.sink());
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(log.lines.size(), 1u);
  const std::string& line = log.lines[0];
  EXPECT_NE(line.find("| владелец: " + owner.substr(0, platform::PEER_EXCERPT_BYTES) + "… (ИНН 77\\x1b[2J01) → "),
            std::string::npos)
      << line;
  EXPECT_LT(line.size(), 1024u + saved->front().string().size());
}

// ---- ZIP archives ----

std::string statement_for(const std::string& account) {
  return to_windows1251(sample_statement({.account = account}));
}

TEST(IntakeZip, StoresStatementsAndSkipsTheRest) {
  TempDir tmp;
  const std::string zip = ZipWriter()
                              .stored("выписки/", "")
                              .deflated("выписки/первая.txt", statement_for("40702810000000000001"))
                              .stored("счёт.pdf", "%PDF-1.7\n")
                              .deflated("выписки/вторая.txt", statement_for("40702810000000000002"))
                              .bytes();
  Lines log;
  auto saved = mail::intake_statements(zip, "выписки.zip", tmp / "out", std::nullopt, log.sink());
  ASSERT_TRUE(saved) << saved.error();
  const std::vector<fs::path> expected = {tmp / "out/2024-02-01/Сбербанк_40702810000000000001.txt",
                                          tmp / "out/2024-02-01/Сбербанк_40702810000000000002.txt"};
  EXPECT_EQ(*saved, expected);
  EXPECT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(contents(expected[1]), statement_for("40702810000000000002"));
}

TEST(IntakeZip, EntryNamesInUtf8AndCp437) {
  TempDir tmp;
  const std::string no_bank = without(sample_statement(), {"ПлательщикБанк1", "ПолучательБанк1", "Отправитель"});
  const std::string zip = ZipWriter()
                              .add({"выписка_sber_2024.txt", no_bank, no_bank, 0, 1 << 11})
                              .stored("r\x82sum\x82.\x82", sample_statement({.account = "40702810000000000003"}))
                              .bytes();
  Lines log;
  auto saved = mail::intake_statements(zip, "a.zip", tmp.path(), std::nullopt, log.sink());
  ASSERT_TRUE(saved) << saved.error();
  const std::vector<fs::path> expected = {
      tmp / "2024-02-01/Сбербанк_40702810938000012345.txt",  // the bank from the UTF-8 entry name
      tmp / "2024-02-01/Сбербанк_40702810000000000003.\xC3\xA9",  // CP437 0x82 is é
  };
  EXPECT_EQ(*saved, expected);
}

TEST(IntakeZip, ArchiveOfEveryMethodMadeBy7Zip) {
  TempDir tmp;
  for (const char* method : {"Copy", "Deflate", "Deflate64", "BZip2", "LZMA", "PPMd", "XZ"}) {
    SCOPED_TRACE(method);
    const std::string zip = test_support::seven_zip(tmp.path(),
                                                    {{"a/sber_1.txt", statement_for("40702810000000000011")},
                                                     {"a/sber_2.txt", statement_for("40702810000000000012")}},
                                                    {.method = method});
    const fs::path out = tmp / method;
    Lines log;
    auto saved = mail::intake_statements(zip, "a.zip", out, std::nullopt, log.sink());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, (std::vector<fs::path>{out / "2024-02-01/Сбербанк_40702810000000000011.txt",
                                            out / "2024-02-01/Сбербанк_40702810000000000012.txt"}));
  }
}

// The compressed bytes of the first entry of a 7-Zip archive, as an entry for our writer.
test_support::ZipWriterEntry first_entry(const std::string& zip, std::string name, std::string content) {
  auto le16 = [&](size_t at) { return static_cast<uint16_t>(static_cast<uint8_t>(zip[at]) | static_cast<uint8_t>(zip[at + 1]) << 8); };
  auto le32 = [&](size_t at) { return le16(at) | static_cast<uint32_t>(le16(at + 2)) << 16; };
  const size_t data_at = 30 + le16(26) + le16(28);
  return {std::move(name), std::move(content), zip.substr(data_at, le32(18)), le16(8), le16(6)};
}

TEST(IntakeZip, EncryptedSecondEntryStopsTheIntakeAfterTheFirst) {
  TempDir tmp;
  const std::string second = statement_for("40702810000000000002");
  const std::string encrypted =
      test_support::seven_zip(tmp.path(), {{"b.txt", second}}, {.method = "Deflate", .password = "secret"});
  const std::string zip = ZipWriter()
                              .deflated("a.txt", statement_for("40702810000000000001"))
                              .add(first_entry(encrypted, "b.txt", second))
                              .deflated("c.txt", statement_for("40702810000000000003"))
                              .bytes();
  Lines log;
  auto saved = mail::intake_statements(zip, "a.zip", tmp / "out", std::nullopt, log.sink());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "не удалось прочитать файл архива: b.txt: файл зашифрован");
  // The first statement was written and stays; the third was never looked at.
  EXPECT_TRUE(fs::exists(tmp / "out/2024-02-01/Сбербанк_40702810000000000001.txt"));
  EXPECT_FALSE(fs::exists(tmp / "out/2024-02-01/Сбербанк_40702810000000000003.txt"));
  EXPECT_EQ(log.lines.size(), 1u);

  // The record names the file stored (now found with the same bytes) before the error.
  mail::IntakeRecord record;
  saved = mail::intake_statements(zip, "a.zip", tmp / "out", std::nullopt, log.sink(), {}, record);
  ASSERT_FALSE(saved);
  EXPECT_EQ(record.stored, std::vector{tmp / "out/2024-02-01/Сбербанк_40702810000000000001.txt"});
  EXPECT_EQ(record.failure, mail::IntakeFailure::Data);
}

TEST(IntakeZip, ArchiveErrors) {
  TempDir tmp;
  std::string damaged = ZipWriter().stored("a.txt", sample_statement()).bytes();
  damaged[30 + 5 + 40] ^= 1;  // inside the stored data: the CRC-32 no longer matches
  const std::string inner = ZipWriter().deflated("a.txt", sample_statement()).bytes();
  struct Case {
    const char* what;
    std::string data;
    std::string error;  // empty: an empty list
  } cases[] = {
      {"PK but no archive", "PK not a zip", "не удалось открыть архив: нет записи конца центрального каталога ZIP"},
      {"PK alone", "PK", "не удалось открыть архив: нет записи конца центрального каталога ZIP"},
      {"unknown method", ZipWriter().add({"a.txt", "x", "x", 6, 0}).bytes(),
       "не удалось прочитать файл архива: a.txt: неподдерживаемый метод сжатия 6"},
      {"damaged data: the reader's text alone", damaged, "a.txt: ZIP bad CRC"},
      {"a ZIP in the ZIP is not opened", ZipWriter().stored("inner.zip", inner).bytes(), ""},
      {"an empty archive", ZipWriter().bytes(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lines log;
    auto saved = mail::intake_statements(c.data, "a.zip", tmp / "out", std::nullopt, log.sink());
    if (c.error.empty()) {
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_TRUE(saved->empty());
    } else {
      ASSERT_FALSE(saved);
      EXPECT_TRUE(saved.error().starts_with(c.error)) << saved.error();
    }
    EXPECT_TRUE(log.lines.empty());
  }
  EXPECT_FALSE(fs::exists(tmp / "out"));
}

}  // namespace
