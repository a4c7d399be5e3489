/*
 * Checks mail::parse_statement, mail::exchange_value, mail::bank_from_text and the two bank tables
 * through tables of cases, each labelled with SCOPED_TRACE so a failure names its case. Statements
 * come either from the sample in support/statements.h or from the local statement() helper, which
 * writes header lines and document sections. Where the encoding matters, each case is parsed
 * twice, as UTF-8 and as windows-1251, and both must give the same UTF-8 fields. The cases pin two
 * kinds of result: no statement at all when the signature is missing or a read field is too long,
 * and a present StatementInfo whose unknown fields stay empty otherwise.
 */
#include "store/statement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/statements.h"

namespace {

using mail::StatementInfo;
using test_support::SampleStatement;
using test_support::sample_statement;
using test_support::to_windows1251;

// Spells an absent expected field in the case tables.
std::optional<std::string> none() { return std::nullopt; }

TEST(ParseStatement, SampleInWindows1251AndUtf8GivesTheSameFields) {
  const std::string utf8 = sample_statement();
  const std::string cp1251 = to_windows1251(utf8);
  // Guards against a conversion that changes nothing: with equal bytes the windows-1251 parse
  // would repeat the UTF-8 one and prove nothing.
  ASSERT_NE(cp1251, utf8);
  // Both encodings must yield these UTF-8 strings, so values read from a windows-1251 file are
  // decoded before they are returned; the sample holds two document sections.
  const StatementInfo expected{
      .account = "40702810938000012345",
      .sender = "СберБизнес",
      .bank = "Сбербанк",
      .date_from = "01.02.2024",
      .date_to = "29.02.2024",
      .owner = "ООО \"Ромашка\"",
      .owner_inn = "7701234567",
      .documents = 2,
  };
  EXPECT_EQ(mail::parse_statement(utf8, "x.txt"), expected);
  EXPECT_EQ(mail::parse_statement(cp1251, "x.txt"), expected);
}

TEST(ParseStatement, Recognition) {
  const std::string signature = "1CClientBankExchange";
  std::string utf16;
  // A zero byte after each ASCII character gives the UTF-16LE form of the signature and its CR LF.
  for (char c : signature + "\r\n") utf16 += std::string{c, '\0'};
  struct Case {
    const char* what;
    std::string data;
    bool recognised;
  } cases[] = {
      {"exactly the signature", signature, true},
      {"19 bytes", signature.substr(0, 19), false},
      {"lower case", "1cclientbankexchange\r\n", false},
      {"byte-order mark first", "\xEF\xBB\xBF" + signature + "\r\n", false},
      {"UTF-16 with its mark", "\xFF\xFE" + utf16, false},
      {"UTF-16 without a mark", utf16, false},
      {"empty", "", false},
      {"a PDF", "%PDF-1.7\n", false},
  };
  // Only the 20 exact bytes of the signature at the very start are recognised: a 19-byte prefix,
  // other letter case, a byte-order mark or UTF-16 all give no statement.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mail::parse_statement(c.data, "sber.txt").has_value(), c.recognised);
  }
  // The bare signature has no fields: the bank can only come from the file name.
  EXPECT_EQ(mail::parse_statement(signature, "sber.txt"), (StatementInfo{.bank = "Сбербанк"}));
  // Without a bank key in the file name, the bare signature still gives a statement, with every
  // field empty.
  EXPECT_EQ(mail::parse_statement(signature, "x.txt"), StatementInfo{});
}

TEST(ParseStatement, BrokenContentLeavesFieldsEmpty) {
  const std::string utf8 = sample_statement();
  // One byte that is not UTF-8 turns the whole file into windows-1251, and the Cyrillic keys no longer match.
  std::string one_bad_byte = utf8;
  // The bad byte goes before the ДатаСоздания line, but any position would do: the choice of
  // encoding is made for the whole file.
  one_bad_byte.insert(one_bad_byte.find("ДатаСоздания"), "\xFF");
  // With carriage returns alone the whole file is one line.
  std::string cr_only;
  // Dropping every LF leaves lone CRs, which do not end a line, so only the signature line starts
  // at a line start.
  for (char c : utf8)
    if (c != '\n') cr_only += c;
  for (const std::string& data : {one_bad_byte, cr_only}) {
    auto info = mail::parse_statement(data, "x.txt");
    ASSERT_TRUE(info);
    // The signature still opens the file, so a statement is returned even though no field can be
    // read.
    EXPECT_EQ(*info, StatementInfo{});
  }
}

// Builds a statement from header lines and documents given as "key=value" lines.
std::string statement(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& docs) {
  // Every line ends in CR LF. Each document is wrapped in a СекцияДокумент line and a
  // КонецДокумента line, and the file ends with КонецФайла.
  std::string out = "1CClientBankExchange\r\n";
  for (const auto& line : header) out += line + "\r\n";
  for (const auto& doc : docs) {
    out += "СекцияДокумент=Платежное поручение\r\n";
    for (const auto& line : doc) out += line + "\r\n";
    out += "КонецДокумента\r\n";
  }
  return out + "КонецФайла\r\n";
}

// The owner comes from the first document in which the header's РасчСчет is the payer's or the
// receiver's account; that side gives the name, the INN and the bank.
TEST(ParseStatement, OwnerSide) {
  const std::string acc = "40702810000000000001";
  const std::vector<std::string> receives = {"ПлательщикСчет=40702810000000000999", "Плательщик=Чужой",
                                             "ПолучательСчет=" + acc, "Получатель=Владелец-получатель",
                                             "ПолучательИНН=111", "ПолучательБанк1=АО «ТБанк»"};
  const std::vector<std::string> pays = {"ПлательщикСчет=" + acc, "Плательщик=Владелец-плательщик",
                                         "ПлательщикИНН=222", "ПлательщикБанк1=ПАО СБЕРБАНК",
                                         "ПолучательСчет=40702810000000000999"};
  // Neither of this document's accounts matches, so it is passed over when it comes first.
  const std::vector<std::string> foreign = {"ПлательщикСчет=1", "Плательщик=А", "ПолучательСчет=2", "Получатель=Б"};
  struct Case {
    const char* what;
    std::string data;
    std::optional<std::string> owner, inn, bank;
  } cases[] = {
      {"receiver in the first document, payer in the second: the first decides",
       statement({"РасчСчет=" + acc}, {foreign, receives, pays}), "Владелец-получатель", "111", "Т-Банк"},
      {"payer first", statement({"РасчСчет=" + acc}, {pays, receives}), "Владелец-плательщик", "222", "Сбербанк"},
      {"empty ПлательщикРасчСчет falls back to ПлательщикСчет",
       statement({"РасчСчет=" + acc}, {{"ПлательщикРасчСчет=", "ПлательщикСчет=" + acc, "Плательщик=П"}}), "П",
       none(), none()},
      {"ПлательщикРасчСчет wins over ПлательщикСчет",
       statement({"РасчСчет=" + acc}, {{"ПлательщикРасчСчет=9", "ПлательщикСчет=" + acc, "Плательщик=П"}}), none(),
       none(), none()},
      {"no document holds the account", statement({"РасчСчет=" + acc}, {foreign}), none(), none(), none()},
      {"first РасчСчет empty: no account, no owner", statement({"РасчСчет=", "РасчСчет=" + acc}, {pays}), none(),
       none(), none()},
      {"a blank before РасчСчет: no key line", statement({" РасчСчет=" + acc}, {pays}), none(), none(), none()},
  };
  // In the first case the foreign document is skipped and receives decides, so its receiver and АО
  // «ТБанк» (mapped to Т-Банк) win over pays. A non-empty ПлательщикРасчСчет=9 replaces
  // ПлательщикСчет and fails to match, while an empty one falls back. Only the first РасчСчет line
  // counts, even when it is empty, and a key after a blank is not a key.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The keys are matched in the file's own encoding: windows-1251 gives the same owner.
    for (const std::string& data : {c.data, to_windows1251(c.data)}) {
      auto info = mail::parse_statement(data, "x.txt");
      ASSERT_TRUE(info);
      EXPECT_EQ(info->owner, c.owner);
      EXPECT_EQ(info->owner_inn, c.inn);
      EXPECT_EQ(info->bank, c.bank);
    }
  }
}

// A document mark in the middle of a line still cuts the documents there, in both encodings.
TEST(ParseStatement, DocumentMarkInsideALineStartsADocument) {
  // The text after the mid-line mark starts a document: its ПлательщикСчет=1 matches РасчСчет=1,
  // so П becomes the owner. The count stays 0 because only lines that begin with the mark are
  // counted.
  const std::string data = "1CClientBankExchange\r\nРасчСчет=1\r\nxСекцияДокумент=ПлательщикСчет=1\r\nПлательщик=П\r\n";
  for (const std::string& text : {data, to_windows1251(data)}) {
    auto info = mail::parse_statement(text, "x.txt");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->owner, "П");
    EXPECT_EQ(info->documents, 0u) << "no line begins with the mark";
  }
}

// No bank writes a field of a kilobyte: a file whose read field is longer is forged and holds no statement, so that
// a huge field is never decoded, copied into a name or shown. Fields the reading does not take may be any length.
TEST(ParseStatement, AFieldLongerThanAnyRealOneMakesNoStatement) {
  // The bound is inclusive: MAX_FIELD_BYTES bytes are accepted, and one more rejects the whole
  // file.
  const std::string longest(mail::MAX_FIELD_BYTES, '7');
  const std::string too_long = longest + "7";
  struct Case {
    const char* what;
    SampleStatement fields;
  } cases[] = {
      {"account", {.account = too_long}},
      {"sender", {.sender = too_long}},
      {"start date", {.date_from = too_long}},
      {"end date", {.date_to = too_long}},
      {"owner", {.owner = too_long}},
      {"owner's tax number", {.owner_inn = too_long}},
      {"owner's bank", {.owner_bank = too_long}},
  };
  // Every field the parser reads is checked alone, and in both encodings an over-long value gives
  // no statement rather than a cut value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string utf8 = sample_statement(c.fields);
    EXPECT_FALSE(mail::parse_statement(utf8, "x.txt"));
    EXPECT_FALSE(mail::parse_statement(to_windows1251(utf8), "x.txt"));
  }

  // At the bound the field is read, in either encoding; in windows-1251 a "№" is one byte of the file.
  auto info = mail::parse_statement(sample_statement({.owner = longest}), "x.txt");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->owner, longest);
  std::string signs = to_windows1251(sample_statement({.owner = "@"}));
  // Byte 0xB9 is one byte in windows-1251, while "№" decodes to three UTF-8 bytes. The decoded
  // owner is therefore three times MAX_FIELD_BYTES long and still accepted, because the bound is
  // measured on the file's bytes.
  signs.replace(signs.find('@'), 1, std::string(mail::MAX_FIELD_BYTES, '\xB9'));
  info = mail::parse_statement(signs, "x.txt");
  ASSERT_TRUE(info);
  std::string expected;
  for (size_t i = 0; i < mail::MAX_FIELD_BYTES; ++i) expected += "№";
  EXPECT_EQ(info->owner, expected);

  // A payer's account in a document before the deciding one is read too.
  const std::string acc = "40702810000000000001";
  // The first document's over-long ПлательщикРасчСчет is read while the owner's document is being
  // looked for, so the file is refused even though the second document decides.
  EXPECT_FALSE(mail::parse_statement(
      statement({"РасчСчет=" + acc}, {{"ПлательщикРасчСчет=" + too_long}, {"ПлательщикСчет=" + acc}}), "x.txt"));

  // A long purpose of payment, or a long owner name in a document that does not decide, is not read.
  std::string purpose = sample_statement();
  // A 100000-byte НазначениеПлатежа is never read, so it does not trigger the bound.
  purpose.insert(purpose.find("ВидОплаты"), "НазначениеПлатежа=" + std::string(100000, 'x') + "\r\n");
  EXPECT_TRUE(mail::parse_statement(purpose, "x.txt"));
  // The first document decides, so the over-long payer name in the second is never read.
  EXPECT_TRUE(mail::parse_statement(
      statement({"РасчСчет=" + acc}, {{"ПлательщикСчет=" + acc, "Плательщик=П"}, {"Плательщик=" + too_long}}),
      "x.txt"));
}

// The bank is chosen in this order: the owner's bank when it names a known bank, then a key in the
// file name, then a keyword in Отправитель, and last the owner's bank as written, trimmed. A
// sender of Банк Клиент Онлайн is ignored even when it contains a keyword.
TEST(ParseStatement, BankChoice) {
  const std::string acc = "40702810000000000001";
  auto with = [&](std::optional<std::string> owner_bank, std::optional<std::string> sender) {
    std::vector<std::string> header = {"РасчСчет=" + acc};
    if (sender) header.push_back("Отправитель=" + *sender);
    std::vector<std::string> doc = {"ПлательщикСчет=" + acc, "Плательщик=Владелец"};
    if (owner_bank) doc.push_back("ПлательщикБанк1=" + *owner_bank);
    return statement(header, {doc});
  };
  struct Case {
    const char* what;
    std::string data;
    std::string file_name;
    std::optional<std::string> bank;
  } cases[] = {
      {"owner bank beats the file name", with("ПАО СБЕРБАНК", none()), "VTB_2024.txt", "Сбербанк"},
      {"owner bank АО «ТБанк» beats VTB_", with("АО «ТБанк»", none()), "VTB_2024.txt", "Т-Банк"},
      {"_SBER_ inside the name", with(none(), none()), "выписка_sber_2024.txt", "Сбербанк"},
      {"name begins with SBER", with(none(), none()), "sberbank.txt", "Сбербанк"},
      {"name rows in table order, not name order", with(none(), none()), "x_sber_vtb_.txt", "ВТБ"},
      {"TINKOFF before SBER", with(none(), none()), "tinkoff_sber.txt", "Т-Банк"},
      {"a key inside a word is no key", with(none(), none()), "mypsb.txt", none()},
      {"file key beats the sender", with(none(), "ВТБ Бизнес"), "alfa_2024.txt", "Альфа-Банк"},
      {"sender names the bank", with(none(), "СберБизнес"), "x.txt", "Сбербанк"},
      {"Банк Клиент Онлайн is not used", with(none(), "Банк Клиент Онлайн"), "x.txt", none()},
      {"... even when it names a bank", with(none(), "Альфа Банк Клиент Онлайн"), "x.txt", none()},
      {"unknown owner bank as written", with("  АО КБ «Ромашка»  ", "1С:Бухгалтерия"), "x.txt", "АО КБ «Ромашка»"},
      {"sender keyword beats an unknown owner bank", with("АО КБ «Ромашка»", "ВТБ Онлайн"), "x.txt", "ВТБ"},
  };
  // File-name keys match without regard to case, at the start of the name or after an underscore;
  // PSB after a letter in mypsb does not count. When several keys match, the table row that comes
  // first wins, not the key that comes first in the name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto info = mail::parse_statement(c.data, c.file_name);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->bank, c.bank);
  }
}

TEST(ParseStatement, CountsDocumentLinesOnly) {
  // Three empty documents give three СекцияДокумент lines at line starts; the added mark after a
  // blank is not counted.
  std::string data = statement({"РасчСчет=1"}, {{}, {}, {}});
  data += " СекцияДокумент=не с начала строки\r\n";
  auto info = mail::parse_statement(data, "x.txt");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->documents, 3u);
}

// A value is taken from the first line that begins with the key and '='. Lines end only at LF, and
// a CR before the LF is dropped. Unicode white space such as no-break and ideographic spaces is
// trimmed at both ends, and a blank value counts as absent.
TEST(ExchangeValue, Lookups) {
  struct Case {
    const char* what;
    std::string text;
    std::string key;
    std::optional<std::string> value;
  } cases[] = {
      {"second line", "A=1\nB=2\n", "B", "2"},
      {"last line without a line feed", "A=1\r\nB=2", "B", "2"},
      {"CR LF dropped", "B=2\r\n", "B", "2"},
      {"Unicode white space trimmed", "B=\xC2\xA0\t 2 \xE3\x80\x80\r\n", "B", "2"},
      {"inner blanks kept", "B= a  b \n", "B", "a  b"},
      {"first line decides even when empty", "B=\nB=2\n", "B", none()},
      {"blank value", "B=   \r\n", "B", none()},
      {"longer key is another key", "BB=1\nB=2\n", "B", "2"},
      {"key must start the line", " B=1\nxB=2\n", "B", none()},
      {"lone CR does not end a line", "A=1\rB=2\n", "B", none()},
      {"lone CR stays inside the value", "A=1\rB=2\n", "A", "1\rB=2"},
      {"value may hold '='", "B=x=y\n", "B", "x=y"},
      {"no such key", "A=1\n", "B", none()},
      {"empty text", "", "B", none()},
  };
  // The value keeps any later '=' and its inner blanks, and a longer key such as BB never matches
  // B.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mail::exchange_value(c.text, c.key), c.value);
  }
}

// Rows are tried in table order and the first row with a keyword anywhere in the text wins, so
// Т-Банк beats Сбербанк in the first case. Matching ignores case for Cyrillic too, so ПАО СБЕРБАНК
// matches the row whose keyword is сбер.
TEST(BankFromText, KeywordRowsInOrder) {
  struct Case {
    std::string text;
    std::optional<std::string> bank;
  } cases[] = {
      {"Т-Банк и Сбербанк", "Т-Банк"},
      {"ПАО СБЕРБАНК", "Сбербанк"},
      {"АО «ТИНЬКОФФ БАНК»", "Т-Банк"},
      {"TBank", "Т-Банк"},
      {"Банк ВТБ (ПАО)", "ВТБ"},
      {"АО \"АЛЬФА-БАНК\"", "Альфа-Банк"},
      {"Газпромбанк (АО)", "Газпромбанк"},
      {"АО Россельхозбанк", "Россельхозбанк"},
      {"АО Райффайзенбанк", "Райффайзенбанк"},
      {"ПАО Промсвязьбанк", "ПСБ"},
      {"ПСБ", "ПСБ"},
      {"Банк «Открытие»", "Открытие"},
      {"АО КБ «Ромашка»", none()},
      {"", none()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mail::bank_from_text(c.text), c.bank);
  }
}

// Pins both tables' contents and row order, since the order decides every tie in the bank-choice
// tests above.
TEST(BankTables, RowsAsDefined) {
  std::vector<std::pair<std::vector<std::string_view>, std::string_view>> keywords;
  for (const auto& row : mail::BANK_KEYWORDS)
    keywords.emplace_back(std::vector<std::string_view>(row.keywords.begin(), row.keywords.end()), row.bank);
  const decltype(keywords) expected_keywords = {
      {{"тбанк", "т-банк", "тинькофф", "tbank", "tinkoff"}, "Т-Банк"},
      {{"сбер"}, "Сбербанк"},
      {{"втб"}, "ВТБ"},
      {{"альфа"}, "Альфа-Банк"},
      {{"газпромбанк"}, "Газпромбанк"},
      {{"россельхоз"}, "Россельхозбанк"},
      {{"райффайзен"}, "Райффайзенбанк"},
      {{"промсвязь", "псб"}, "ПСБ"},
      {{"открытие"}, "Открытие"},
  };
  EXPECT_EQ(keywords, expected_keywords);

  std::vector<std::pair<std::string_view, std::string_view>> keys;
  for (const auto& row : mail::FILE_NAME_BANK_KEYS) keys.emplace_back(row.key, row.bank);
  const decltype(keys) expected_keys = {
      {"VTB", "ВТБ"},         {"TBANK", "Т-Банк"},       {"TINKOFF", "Т-Банк"},
      {"SBER", "Сбербанк"},   {"ALFA", "Альфа-Банк"},    {"GAZPROMBANK", "Газпромбанк"},
      {"PSB", "ПСБ"},         {"RSHB", "Россельхозбанк"}, {"RAIFFEISEN", "Райффайзенбанк"},
  };
  EXPECT_EQ(keys, expected_keys);
}

}  // namespace
