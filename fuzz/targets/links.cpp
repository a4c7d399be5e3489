// The link follower's readers: links in a mail text, their priority and shortened form, the target of an HTML
// redirect page, and the download name from Content-Disposition and the address.
#include "fuzz_support.h"
#include "mail/links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::optional<std::string> disposition;
  if (in.ConsumeBool()) disposition = in.ConsumeRandomLengthString(512);
  const std::string address = in.ConsumeRandomLengthString(1024);
  const std::string text = in.ConsumeRemainingBytesAsString();
  for (const std::string& link : mail::extract_links(text)) {
    (void)mail::link_priority(link);
    (void)mail::shorten_url(link);
  }
  (void)mail::redirect_target(text);
  (void)mail::link_file_name(disposition, address);  // may be empty ("filename*=UTF-8''"): the intake copes
  (void)mail::shorten_url(address);
  return 0;
}
