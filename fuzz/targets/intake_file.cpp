// The statement intake on one downloaded or attached file, saved into a scratch folder: every recognised statement
// is stored under a name the file system takes, and every line it reports is one short line of UTF-8.
#include "fuzz_support.h"
#include "store/intake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file = fuzz::bytes(data, size);
  if (file.starts_with("PK")) return -1;  // the ZIP path has a target of its own
  const auto out = fuzz::scratch().fresh();
  auto saved = mail::intake_statements(file, "kl_to_1c.txt", out, std::string("Сбербанк"), fuzz::check_line);
  if (!saved) fuzz::check_storable(saved.error());
  else fuzz::check_saved(out, *saved);
  return 0;
}
