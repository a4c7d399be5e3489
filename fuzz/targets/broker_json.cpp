// The broker's replies: service status, device login start and poll (with the login profile), accounts.
#include "bank/broker_client.h"
#include "fuzz_support.h"
#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reply = platform::parse_json(fuzz::bytes(data, size));
  if (!reply) return 0;
  (void)broker::read_status(*reply);
  (void)broker::read_device_start(*reply);
  (void)broker::read_device_poll(*reply);
  for (const sber::Account& account : broker::read_accounts(*reply)) {
    if (account.number.empty()) __builtin_trap();
  }
  (void)broker::read_login_profile(*reply);
  (void)broker::read_account_numbers(*reply);
  return 0;
}
