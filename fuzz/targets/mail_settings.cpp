// The mail settings and checkpoint files as a user may leave them: any bytes load (the settings to the defaults when
// damaged, the checkpoint to an error), and what loaded saves and loads back the same.
#include "fuzz_support.h"
#include "platform/files.h"
#include "store/mail_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto folder = fuzz::scratch().fresh();
  const std::string_view file = fuzz::bytes(data, size);
  if (!platform::write_file_atomic(folder / mail::SETTINGS_FILE, file)) return 0;
  if (!platform::write_file_atomic(folder / mail::CHECKPOINT_FILE, file)) return 0;
  const mail::Settings settings = mail::Settings::load(folder);
  const Result<mail::Checkpoint> checkpoint = mail::Checkpoint::load(folder);
  if (!settings.save(folder)) return 0;
  if (mail::Settings::load(folder) != settings) __builtin_trap();
  if (!checkpoint || !checkpoint->save(folder)) return 0;
  if (mail::Checkpoint::load(folder) != checkpoint) __builtin_trap();
  return 0;
}
