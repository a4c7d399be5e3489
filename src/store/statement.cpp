#include "store/statement.h"

#include <cstring>

#include "platform/text.h"

namespace mail {

namespace {

constexpr std::string_view SIGNATURE = "1CClientBankExchange";
constexpr std::string_view DOCUMENT_KEY = "СекцияДокумент";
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

// The rest of the first line that begins with `prefix`, untrimmed; nothing when no line does.
std::optional<std::string_view> first_line_rest(std::string_view text, std::string_view prefix) {
  std::optional<std::string_view> rest;
  for_each_line(text, [&](std::string_view line) {
    if (!line.starts_with(prefix)) return false;
    rest = line.substr(prefix.size());
    return true;
  });
  return rest;
}

// A statement's bytes read in their own encoding. The text is never converted whole: keys are matched in the
// file's encoding, and only the values that are read are decoded. Decoding is one character per byte and every
// byte gives a character of its own, so a key matches the raw bytes exactly where it would match the decoded text.
class StatementReader {
 public:
  // The whole file is UTF-8 when it is valid UTF-8, else windows-1251; no header key decides it.
  explicit StatementReader(std::string_view data) : windows1251_(!platform::is_valid_utf8(data)) {}

  // A key and "=" as they stand in the file.
  std::string prefix(std::string_view key) const {
    const std::string text = std::string(key) + "=";
    // Every key is Cyrillic and ASCII, which windows-1251 has.
    return windows1251_ ? platform::encode_windows1251(text).value_or(text) : text;
  }

  // exchange_value on `text`, a piece of the file, for a key given as prefix(key). A value longer than any real
  // one is not read: the reader notes it, and the file counts as no statement.
  std::optional<std::string> value(std::string_view text, std::string_view key_prefix) {
    std::optional<std::string_view> rest = first_line_rest(text, key_prefix);
    if (!rest) return std::nullopt;
    // The carriage return of a CR LF line end is no part of the value.
    if (rest->ends_with('\r')) rest->remove_suffix(1);
    if (rest->size() > MAX_FIELD_BYTES) {
      oversized_ = true;
      return std::nullopt;
    }
    const std::string decoded = windows1251_ ? platform::decode_windows1251(*rest) : std::string(*rest);
    const std::string_view v = platform::trim(decoded);
    if (v.empty()) return std::nullopt;
    return std::string(v);
  }

  bool oversized() const { return oversized_; }

 private:
  bool windows1251_;
  bool oversized_ = false;
};

// The document whose payer or receiver holds the statement's account, and which side that is.
struct OwnerSide {
  std::string_view document;
  std::string_view side;
};

std::optional<OwnerSide> find_owner_side(std::string_view data, StatementReader& reader, const std::string& account) {
  const std::string mark = reader.prefix(DOCUMENT_KEY);
  const std::string payer_account = reader.prefix("ПлательщикРасчСчет");
  const std::string payer_other = reader.prefix("ПлательщикСчет");
  const std::string receiver_account = reader.prefix("ПолучательРасчСчет");
  const std::string receiver_other = reader.prefix("ПолучательСчет");
  // Documents are cut at every occurrence of the mark, wherever it stands.
  size_t at = data.find(mark);
  while (at != std::string_view::npos && !reader.oversized()) {
    const size_t begin = at + mark.size();
    const size_t next = data.find(mark, begin);
    const std::string_view doc =
        data.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
    std::optional<std::string> payer = reader.value(doc, payer_account);
    if (!payer) payer = reader.value(doc, payer_other);
    if (payer == account) return OwnerSide{doc, PAYER};
    std::optional<std::string> receiver = reader.value(doc, receiver_account);
    if (!receiver) receiver = reader.value(doc, receiver_other);
    if (receiver == account) return OwnerSide{doc, RECEIVER};
    at = next;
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
  const std::optional<std::string_view> rest = first_line_rest(text, std::string(key) + "=");
  if (!rest) return std::nullopt;
  const std::string_view v = platform::trim(*rest);
  if (v.empty()) return std::nullopt;
  return std::string(v);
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

  StatementReader reader(data);
  const auto value = [&](std::string_view text, std::string_view key) {
    return reader.value(text, reader.prefix(key));
  };
  StatementInfo info;
  info.account = value(data, "РасчСчет");
  info.sender = value(data, "Отправитель");
  info.documents = count_lines_with_prefix(data, reader.prefix(DOCUMENT_KEY));

  std::optional<std::string> owner_bank;
  if (info.account) {
    if (std::optional<OwnerSide> owner = find_owner_side(data, reader, *info.account)) {
      const std::string side(owner->side);
      info.owner = value(owner->document, side);
      info.owner_inn = value(owner->document, side + "ИНН");
      owner_bank = value(owner->document, side + "Банк1");
    }
  }
  info.date_from = value(data, "ДатаНачала");
  info.date_to = value(data, "ДатаКонца");
  // A field that no bank writes so long is a forged file, not a statement to store.
  if (reader.oversized()) return std::nullopt;
  info.bank = choose_bank(owner_bank, file_name, info.sender);
  return info;
}

}  // namespace mail
