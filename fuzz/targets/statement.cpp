// 1C statement reading: any bytes, under a name that names no bank and under one that does.
#include "fuzz_support.h"
#include "store/statement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  (void)mail::parse_statement(text, "kl_to_1c.txt");
  (void)mail::parse_statement(text, "SBER_40702810.txt");
  (void)mail::exchange_value(text, "РасчСчет");
  (void)mail::bank_from_text(text);
  return 0;
}
