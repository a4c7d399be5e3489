// The renderings between HTML and plain text of mail bodies.
#include "fuzz_support.h"
#include "platform/mime.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  (void)platform::mime::html_to_text(text);
  const std::string html = platform::mime::text_to_html(platform::from_utf8_lossy(text));
  (void)platform::mime::html_to_text(html);
  return 0;
}
