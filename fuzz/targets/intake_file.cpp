// The statement intake on one downloaded or attached file, saved into a scratch folder.
#include "fuzz_support.h"
#include "store/intake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file = fuzz::bytes(data, size);
  if (file.starts_with("PK")) return -1;  // the ZIP path has a target of its own
  const auto out = fuzz::scratch().fresh();
  (void)mail::intake_statements(file, "kl_to_1c.txt", out, std::string("Сбербанк"), [](std::string) {});
  return 0;
}
