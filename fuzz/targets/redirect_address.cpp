// The address a user pastes after the browser login, checked against the login page's address, and the query
// and port helpers under it; percent-encoding must decode back to what it encoded.
#include "bank/login.h"
#include "fuzz_support.h"
#include "platform/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::optional<std::string> login_url;
  if (in.ConsumeBool()) login_url = in.ConsumeRandomLengthString(512);
  const std::string pasted = in.ConsumeRemainingBytesAsString();
  (void)sber::code_from_redirect_address(pasted, login_url);
  (void)sber::redirect_port(pasted);
  (void)sber::query_param(pasted, "state");
  (void)platform::percent_decode(pasted);
  if (platform::percent_decode(platform::percent_encode(pasted)) != pasted) __builtin_trap();
  return 0;
}
