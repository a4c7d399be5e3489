// The statement intake on one downloaded or attached file, saved into a scratch folder: every recognised statement
// is stored under a name the file system takes, its account's name is no other account's (its own shortened form
// above all), and every line it reports is one short line of UTF-8.
#include "fuzz_support.h"
#include "store/intake.h"
#include "store/statement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file = fuzz::bytes(data, size);
  if (file.starts_with("PK")) return -1;  // the ZIP path has a target of its own
  const auto out = fuzz::scratch().fresh();
  const std::string hint = "Сбербанк";
  auto saved = mail::intake_statements(file, "kl_to_1c.txt", out, hint, fuzz::check_line);
  if (!saved) fuzz::check_storable(saved.error());
  else fuzz::check_saved(out, *saved);
  if (const auto info = mail::parse_statement(file, "kl_to_1c.txt"); info && info->account) {
    fuzz::check_name_of_its_own(info->bank.value_or(hint), *info->account, "txt");
  }
  return 0;
}
