#pragma once
// Recognising a 1C client–bank exchange file and reading the few facts that name and describe it.
// Pure functions: they never fail and keep no state.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mail {

// What one statement tells about itself. Every text is trimmed and non-empty, or absent.
struct StatementInfo {
  std::optional<std::string> account;    // РасчСчет
  std::optional<std::string> sender;     // Отправитель: the program that wrote the file
  std::optional<std::string> bank;       // bank display name
  std::optional<std::string> date_from;  // ДатаНачала, as written
  std::optional<std::string> date_to;    // ДатаКонца, as written
  std::optional<std::string> owner;      // the account holder
  std::optional<std::string> owner_inn;  // the account holder's tax number
  std::size_t documents = 0;             // lines that begin with "СекцияДокумент="

  bool operator==(const StatementInfo&) const = default;
};

// One row of the bank keyword table: lower-case keywords, matched as substrings, and the bank they name.
struct BankKeywordRow {
  std::span<const std::string_view> keywords;
  std::string_view bank;
};

// One row of the file-name table: an upper-case key and the bank it names.
struct FileNameBankKey {
  std::string_view key;
  std::string_view bank;
};

namespace detail {
inline constexpr std::string_view TBANK_WORDS[] = {"тбанк", "т-банк", "тинькофф", "tbank", "tinkoff"};
inline constexpr std::string_view SBER_WORDS[] = {"сбер"};
inline constexpr std::string_view VTB_WORDS[] = {"втб"};
inline constexpr std::string_view ALFA_WORDS[] = {"альфа"};
inline constexpr std::string_view GAZPROM_WORDS[] = {"газпромбанк"};
inline constexpr std::string_view RSHB_WORDS[] = {"россельхоз"};
inline constexpr std::string_view RAIFFEISEN_WORDS[] = {"райффайзен"};
inline constexpr std::string_view PSB_WORDS[] = {"промсвязь", "псб"};
inline constexpr std::string_view OTKRITIE_WORDS[] = {"открытие"};
}  // namespace detail

// Searched in row order, and within a row in keyword order.
inline constexpr std::array<BankKeywordRow, 9> BANK_KEYWORDS = {{
    {detail::TBANK_WORDS, "Т-Банк"},
    {detail::SBER_WORDS, "Сбербанк"},
    {detail::VTB_WORDS, "ВТБ"},
    {detail::ALFA_WORDS, "Альфа-Банк"},
    {detail::GAZPROM_WORDS, "Газпромбанк"},
    {detail::RSHB_WORDS, "Россельхозбанк"},
    {detail::RAIFFEISEN_WORDS, "Райффайзенбанк"},
    {detail::PSB_WORDS, "ПСБ"},
    {detail::OTKRITIE_WORDS, "Открытие"},
}};

// A file name names a bank when, upper-cased, it begins with the key or holds "_KEY_". Searched in row order.
inline constexpr std::array<FileNameBankKey, 9> FILE_NAME_BANK_KEYS = {{
    {"VTB", "ВТБ"},
    {"TBANK", "Т-Банк"},
    {"TINKOFF", "Т-Банк"},
    {"SBER", "Сбербанк"},
    {"ALFA", "Альфа-Банк"},
    {"GAZPROMBANK", "Газпромбанк"},
    {"PSB", "ПСБ"},
    {"RSHB", "Россельхозбанк"},
    {"RAIFFEISEN", "Райффайзенбанк"},
}};

// The longest value of a field the reading takes (before trimming), far above any real one (a payer's name runs to
// a few hundred bytes). A file in which such a field is longer is no statement.
inline constexpr std::size_t MAX_FIELD_BYTES = 1024;

// The facts of a 1C exchange file, or nothing when `data` is not one or a field it reads is longer than
// MAX_FIELD_BYTES. Only the values read are decoded, never the whole text. `file_name` is the name the caller
// suggests for the data; it serves only to tell the bank.
std::optional<StatementInfo> parse_statement(std::string_view data, std::string_view file_name);

// The trimmed value of the first line that begins with `key` and "="; nothing when there is no such line or its
// value is empty (later lines with the key are not looked at).
std::optional<std::string> exchange_value(std::string_view text, std::string_view key);

// The bank named by the first keyword row that has a keyword in the lower-cased text.
std::optional<std::string> bank_from_text(std::string_view text);

}  // namespace mail
