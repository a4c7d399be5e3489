#include "store/statement.h"

#include <cstring>

#include "platform/text.h"

namespace mail {

namespace {

constexpr std::string_view SIGNATURE = "1CClientBankExchange";
constexpr std::string_view DOCUMENT_MARK = "СекцияДокумент=";
constexpr std::string_view PAYER = "Плательщик";
constexpr std::string_view RECEIVER = "Получатель";
constexpr std::string_view ONLINE_CLIENT = "банк клиент онлайн";

// Calls `f(line)` for each line of the text until it returns true. Lines end at a line feed; a last line without
// one counts too. The carriage return of a CR LF pair stays at the end of the line: every value is trimmed of
// white space anyway, and a key never ends in one.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* line_end = nl ? nl : end;
    if (f(std::string_view(p, static_cast<size_t>(line_end - p)))) return;
    if (!nl) return;
    p = nl + 1;
  }
}

std::size_t count_lines_with_prefix(std::string_view text, std::string_view prefix) {
  std::size_t count = 0;
  for_each_line(text, [&](std::string_view line) {
    if (line.starts_with(prefix)) ++count;
    return false;
  });
  return count;
}

// The document whose payer or receiver holds the statement's account, and which side that is.
struct OwnerSide {
  std::string_view document;
  std::string_view side;
};

std::optional<OwnerSide> find_owner_side(std::string_view text, const std::string& account) {
  size_t mark = text.find(DOCUMENT_MARK);
  while (mark != std::string_view::npos) {
    const size_t begin = mark + DOCUMENT_MARK.size();
    const size_t next = text.find(DOCUMENT_MARK, begin);
    const std::string_view doc = text.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
    std::optional<std::string> payer = exchange_value(doc, "ПлательщикРасчСчет");
    if (!payer) payer = exchange_value(doc, "ПлательщикСчет");
    if (payer == account) return OwnerSide{doc, PAYER};
    std::optional<std::string> receiver = exchange_value(doc, "ПолучательРасчСчет");
    if (!receiver) receiver = exchange_value(doc, "ПолучательСчет");
    if (receiver == account) return OwnerSide{doc, RECEIVER};
    mark = next;
  }
  return std::nullopt;
}

// Whether `name` holds "_", the key and "_" in a row.
bool has_underscored(std::string_view name, std::string_view key) {
  for (size_t at = name.find(key); at != std::string_view::npos; at = name.find(key, at + 1)) {
    const size_t end = at + key.size();
    if (at > 0 && name[at - 1] == '_' && end < name.size() && name[end] == '_') return true;
  }
  return false;
}

std::optional<std::string> bank_from_file_name(std::string_view file_name) {
  const std::string upper = platform::to_upper(file_name);
  for (const FileNameBankKey& row : FILE_NAME_BANK_KEYS) {
    if (std::string_view(upper).starts_with(row.key) || has_underscored(upper, row.key)) return std::string(row.bank);
  }
  return std::nullopt;
}

std::optional<std::string> choose_bank(const std::optional<std::string>& owner_bank, std::string_view file_name,
                                       const std::optional<std::string>& sender) {
  if (owner_bank) {
    if (auto bank = bank_from_text(*owner_bank)) return bank;
  }
  if (auto bank = bank_from_file_name(file_name)) return bank;
  // The online client of many banks writes this same name: it tells nothing about the bank.
  if (sender && platform::to_lower(*sender).find(ONLINE_CLIENT) == std::string::npos) {
    if (auto bank = bank_from_text(*sender)) return bank;
  }
  return owner_bank;
}

}  // namespace

std::optional<std::string> exchange_value(std::string_view text, std::string_view key) {
  const std::string prefix = std::string(key) + "=";
  std::optional<std::string> value;
  for_each_line(text, [&](std::string_view line) {
    if (!line.starts_with(prefix)) return false;
    std::string_view v = platform::trim(line.substr(prefix.size()));
    if (!v.empty()) value = std::string(v);
    return true;
  });
  return value;
}

std::optional<std::string> bank_from_text(std::string_view text) {
  const std::string lower = platform::to_lower(text);
  for (const BankKeywordRow& row : BANK_KEYWORDS) {
    for (std::string_view keyword : row.keywords) {
      if (lower.find(keyword) != std::string::npos) return std::string(row.bank);
    }
  }
  return std::nullopt;
}

std::optional<StatementInfo> parse_statement(std::string_view data, std::string_view file_name) {
  // Recognised on the raw bytes: a byte-order mark or UTF-16 is not a 1C file.
  if (!data.starts_with(SIGNATURE)) return std::nullopt;

  // The whole file is UTF-8 when it is valid UTF-8, else windows-1251; no header key decides it.
  std::string decoded;
  std::string_view text = data;
  if (!platform::is_valid_utf8(data)) {
    decoded = platform::decode_windows1251(data);
    text = decoded;
  }

  StatementInfo info;
  info.account = exchange_value(text, "РасчСчет");
  info.sender = exchange_value(text, "Отправитель");
  info.documents = count_lines_with_prefix(text, DOCUMENT_MARK);

  std::optional<std::string> owner_bank;
  if (info.account) {
    if (std::optional<OwnerSide> owner = find_owner_side(text, *info.account)) {
      const std::string side(owner->side);
      info.owner = exchange_value(owner->document, side);
      info.owner_inn = exchange_value(owner->document, side + "ИНН");
      owner_bank = exchange_value(owner->document, side + "Банк1");
    }
  }
  info.date_from = exchange_value(text, "ДатаНачала");
  info.date_to = exchange_value(text, "ДатаКонца");
  info.bank = choose_bank(owner_bank, file_name, info.sender);
  return info;
}

}  // namespace mail
