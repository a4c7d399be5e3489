// Quoted-printable, the Base64 alphabet filter and strict Base64, also of the alphabet straight from the text.
#include "fuzz_support.h"
#include "mail/message.h"
#include "platform/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  if (mail::decode_quoted_printable(text).size() > text.size()) __builtin_trap();
  const std::string filtered = mail::base64_alphabet_filter(text);
  if (auto decoded = platform::base64_decode(text); decoded && decoded->size() > text.size()) __builtin_trap();
  // Decoding the alphabet straight from the text is decoding the filtered copy.
  if (platform::base64_decode_alphabet_only(text) != platform::base64_decode(filtered)) __builtin_trap();
  return 0;
}
