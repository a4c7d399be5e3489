// The statement intake on a ZIP: every 1C entry is saved into a scratch folder, under a name the file system takes
// whatever the entry's name holds, and every line it reports is one short line of UTF-8.
#include "fuzz_support.h"
#include "store/intake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file = fuzz::bytes(data, size);
  if (!file.starts_with("PK")) return -1;
  const auto out = fuzz::scratch().fresh();
  auto saved = mail::intake_statements(file, "выписки.zip", out, std::nullopt, fuzz::check_line);
  if (!saved) fuzz::check_storable(saved.error());
  else fuzz::check_saved(out, *saved);
  return 0;
}
