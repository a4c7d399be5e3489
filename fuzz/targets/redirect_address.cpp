// The address a user pastes after the browser login, checked against the state of the login page, and the query
// and port helpers under it; percent-encoding must decode back to what it encoded.
#include "bank/login.h"
#include "fuzz_support.h"
#include "platform/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string expected_state;  // none: no login page is open
  if (in.ConsumeBool()) expected_state = in.ConsumeRandomLengthString(512);
  const std::string pasted = in.ConsumeRemainingBytesAsString();
  (void)sber::code_from_redirect_address(pasted, expected_state);
  (void)sber::redirect_port(pasted);
  (void)sber::query_param(pasted, "state");
  (void)platform::percent_decode(pasted);
  if (platform::percent_decode(platform::percent_encode(pasted)) != pasted) __builtin_trap();
  return 0;
}
