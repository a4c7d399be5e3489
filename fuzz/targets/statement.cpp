// 1C statement reading: any bytes, under a name that names no bank and under one that does. Every field read is
// UTF-8 and no longer than the bound allows (a windows-1251 byte gives at most three bytes of UTF-8).
#include "fuzz_support.h"
#include "store/statement.h"

namespace {

void check_field(const std::optional<std::string>& field) {
  if (field && (!platform::is_valid_utf8(*field) || field->size() > 3 * mail::MAX_FIELD_BYTES)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  for (const char* name : {"kl_to_1c.txt", "SBER_40702810.txt"}) {
    const auto info = mail::parse_statement(text, name);
    if (!info) continue;
    for (const auto* field : {&info->account, &info->sender, &info->date_from, &info->date_to, &info->owner,
                              &info->owner_inn, &info->bank}) {
      check_field(*field);
    }
  }
  (void)mail::exchange_value(text, "РасчСчет");
  (void)mail::bank_from_text(text);
  return 0;
}
