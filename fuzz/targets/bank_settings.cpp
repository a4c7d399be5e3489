// The bank settings file as a user may leave it (with the older single-login layout): any bytes load, and what
// loaded saves and loads back the same.
#include "fuzz_support.h"
#include "platform/files.h"
#include "platform/text.h"
#include "store/bank_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool clean_environment = [] {
    for (const char* name :
         {"SBER_CLIENT_ID", "SBER_CLIENT_SECRET", "SBER_REDIRECT_URI", "SBER_SCOPE", "SBER_AUTH_URL", "SBER_SANDBOX"})
      unsetenv(name);
    return true;
  }();
  (void)clean_environment;
  const auto folder = fuzz::scratch().fresh();
  if (!platform::write_file_atomic(folder / sber::SETTINGS_FILE, fuzz::bytes(data, size))) return 0;
  const sber::Settings settings = sber::Settings::load(folder);
  (void)settings.current_profile().label();
  if (!settings.save(folder)) return 0;
  // The older single-login fields move into the active profile on loading and are never written back; so the next
  // load fills a blank client id of the active profile with the built-in one.
  auto as_written = [](sber::Settings s) {
    s.client_id.clear();
    s.client_secret.clear();
    for (sber::Profile& p : s.profiles) {
      if (platform::trim(p.client_id).empty()) p.client_id = sber::BUILTIN_CLIENT_ID;
    }
    return s;
  };
  if (as_written(sber::Settings::load(folder)) != as_written(settings)) __builtin_trap();
  return 0;
}
