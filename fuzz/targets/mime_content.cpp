// A fetched mail: MIME parsing, then the message-content step (bank hint from the sender, attachment bodies,
// statements saved into a scratch folder), and the bodies the link follower would read.
#include "fuzz_support.h"
#include "mail/links.h"
#include "mail/message.h"
#include "platform/mime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = platform::mime::parse(std::string(fuzz::bytes(data, size)));
  if (!message) return 0;
  const auto hint = mail::sender_bank_hint(*message);
  for (const auto& part : message->attachments) {
    if (part.raw_body && (part.raw_body->begin > part.raw_body->end || part.raw_body->end > message->raw.size()))
      __builtin_trap();
    (void)mail::attachment_body(*message, part);
  }
  mail::MessageOutcome outcome;
  mail::save_attachments(*message, fuzz::scratch().fresh(), hint, outcome);
  if (message->text_body) (void)mail::extract_links(*message->text_body);
  if (message->html_body) (void)mail::extract_links(*message->html_body);
  return 0;
}
