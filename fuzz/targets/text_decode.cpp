// Text decoding. The input is a charset name, a line feed, then the bytes: they are decoded as a mail part and a
// server reply with that charset would be. The single-byte code pages and the UTF-8 readers take the bytes too, and
// the bytes and the decoded text are made into lines and names: each is UTF-8 and shows no hidden character.
#include "fuzz_support.h"
#include "platform/http.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  const size_t lf = input.find('\n');
  if (lf == std::string_view::npos || lf > 64) return -1;
  const std::string charset(input.substr(0, lf));
  const std::string_view text = input.substr(lf + 1);

  std::string out;
  if (platform::decode_charset(text, charset.c_str(), out) && !platform::is_valid_utf8(out)) __builtin_trap();
  platform::http::Response reply;
  reply.headers = {{"content-type", "text/plain; charset=" + charset}};
  reply.body = std::string(text);
  if (!platform::is_valid_utf8(reply.text())) __builtin_trap();

  const std::string windows1251 = platform::decode_windows1251(text);
  if (!platform::is_valid_utf8(windows1251)) __builtin_trap();
  if (platform::encode_windows1251(windows1251) != text) __builtin_trap();
  if (!platform::is_valid_utf8(platform::decode_cp437(text))) __builtin_trap();
  const std::string lossy = platform::from_utf8_lossy(text);
  if (!platform::is_valid_utf8(lossy)) __builtin_trap();
  if (platform::is_valid_utf8(text) && lossy != text) __builtin_trap();
  for (size_t pos = 0; pos < text.size();) {
    const size_t before = pos;
    (void)platform::next_char(text, pos);
    if (pos <= before) __builtin_trap();
  }
  for (std::string_view peer : {text, std::string_view(out), std::string_view(windows1251)}) {
    const std::string excerpt = platform::peer_excerpt(peer);
    fuzz::check_line(excerpt);
    if (excerpt.size() > platform::PEER_EXCERPT_BYTES + 3) __builtin_trap();
    if (platform::one_line(excerpt) != excerpt) __builtin_trap();  // an excerpt is never escaped twice
    const std::string line = platform::one_line(peer);
    if (!platform::is_valid_utf8(line) || fuzz::holds_hidden_char(line)) __builtin_trap();
    if (platform::one_line(line) != line) __builtin_trap();
    const std::string name = platform::clean_name(peer);
    if (!platform::is_valid_utf8(name) || fuzz::holds_hidden_char(name)) __builtin_trap();
  }
  (void)platform::trim(text);
  (void)platform::to_lower(lossy);
  (void)platform::to_upper(lossy);
  return 0;
}
