#pragma once
// 1C client–bank exchange texts made in the tests, as banks write them: a header, then one section per document.
// Header-only, so that the benchmarks can use it too.

#include <unicode/ucnv.h>

#include <memory>
#include <string>
#include <string_view>

namespace test_support {

struct SampleStatement {
  std::string account = "40702810938000012345";
  std::string sender = "СберБизнес";
  std::string date_from = "01.02.2024";
  std::string date_to = "29.02.2024";
  std::string owner = "ООО \"Ромашка\"";
  std::string owner_inn = "7701234567";
  std::string owner_bank = "ПАО СБЕРБАНК";
  int documents = 2;             // the account holder receives in the odd ones and pays in the even ones
  std::size_t min_size = 0;      // more documents are added until the text is at least this long
};

inline void add_line(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append("=").append(value).append("\r\n");
}

inline void add_document(std::string& out, const SampleStatement& s, int n) {
  const bool owner_pays = n % 2 == 0;
  const std::string other_account = "40702810400000" + std::to_string(100000 + n);
  out += "СекцияДокумент=Платежное поручение\r\n";
  add_line(out, "Номер", std::to_string(n));
  add_line(out, "Дата", s.date_from);
  add_line(out, "Сумма", std::to_string(1000 + n) + ".00");
  auto side = [&](std::string_view word, bool owner) {
    add_line(out, std::string(word) + "Счет", owner ? s.account : other_account);
    add_line(out, std::string(word), owner ? s.owner : "ИП Иванов Иван Иванович");
    add_line(out, std::string(word) + "ИНН", owner ? s.owner_inn : "500100732259");
    add_line(out, std::string(word) + "РасчСчет", owner ? s.account : other_account);
    add_line(out, std::string(word) + "Банк1", owner ? s.owner_bank : "АО \"АЛЬФА-БАНК\"");
    add_line(out, std::string(word) + "Банк2", "г. Москва");
    add_line(out, std::string(word) + "БИК", "044525225");
  };
  side("Плательщик", owner_pays);
  side("Получатель", !owner_pays);
  add_line(out, "ВидОплаты", "01");
  add_line(out, "НазначениеПлатежа", "Оплата по счёту № " + std::to_string(n) + ". В т.ч. НДС 20%");
  out += "КонецДокумента\r\n";
}

// The statement as UTF-8 with CR LF line ends.
inline std::string sample_statement(const SampleStatement& s = {}) {
  std::string out = "1CClientBankExchange\r\n";
  add_line(out, "ВерсияФормата", "1.03");
  add_line(out, "Кодировка", "Windows");
  add_line(out, "Отправитель", s.sender);
  add_line(out, "ДатаСоздания", "01.03.2024");
  add_line(out, "ДатаНачала", s.date_from);
  add_line(out, "ДатаКонца", s.date_to);
  add_line(out, "РасчСчет", s.account);
  out += "СекцияРасчСчет\r\n";
  add_line(out, "ДатаНачала", s.date_from);
  add_line(out, "ДатаКонца", s.date_to);
  add_line(out, "РасчСчет", s.account);
  out += "КонецРасчСчет\r\n";
  for (int n = 1; n <= s.documents || out.size() < s.min_size; ++n) add_document(out, s, n);
  out += "КонецФайла\r\n";
  return out;
}

// UTF-8 text re-encoded in windows-1251 (every character of the samples exists there).
inline std::string to_windows1251(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open("windows-1251", &status), ucnv_close);
  std::string out(utf8.size() * 2 + 16, '\0');
  const int32_t n = ucnv_fromAlgorithmic(conv.get(), UCNV_UTF8, out.data(), static_cast<int32_t>(out.size()),
                                         utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  out.resize(U_SUCCESS(status) ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace test_support
