// The pure IMAP readers: SEARCH lines, literal announcements, quoting.
#include "fuzz_support.h"
#include "mail/imap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  (void)mail::parse_search_uids(text);
  (void)mail::imap_literal_size(text);
  const Result<std::string> quoted = mail::imap_quote(text);
  // imap_quote succeeds exactly when imap_quotable accepts the raw text.
  if (quoted.has_value() != mail::imap_quotable(text)) __builtin_trap();
  // A successful quote is at least two bytes, starts and ends with a double quote, and is itself
  // quotable again.
  if (quoted && (quoted->size() < 2 || quoted->front() != '"' || quoted->back() != '"' ||
                 !mail::imap_quotable(*quoted))) {
    __builtin_trap();
  }
  return 0;
}
