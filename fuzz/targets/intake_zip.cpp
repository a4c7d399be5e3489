// The statement intake on a ZIP: every 1C entry is saved into a scratch folder.
#include "fuzz_support.h"
#include "store/intake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file = fuzz::bytes(data, size);
  if (!file.starts_with("PK")) return -1;
  const auto out = fuzz::scratch().fresh();
  (void)mail::intake_statements(file, "выписки.zip", out, std::nullopt, [](std::string) {});
  return 0;
}
