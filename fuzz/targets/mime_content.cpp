// A fetched mail: MIME parsing, then the message-content step (bank hint from the sender, attachment bodies,
// statements saved into a scratch folder), and the bodies the link follower would read.
#include "fuzz_support.h"
#include "mail/links.h"
#include "mail/message.h"
#include "platform/mime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = platform::mime::parse(std::string(fuzz::bytes(data, size)));
  if (!message) return 0;
  // Contents decoded on demand, whole or only their first bytes, are those of a parse that decodes them all.
  auto on_demand = platform::mime::parse(std::string(fuzz::bytes(data, size)), platform::mime::ContentOf::OnDemand);
  if (!on_demand || on_demand->attachments.size() != message->attachments.size()) __builtin_trap();
  for (size_t i = 0; i < message->attachments.size(); ++i) {
    const std::string& content = message->attachments[i].content;
    const auto& part = on_demand->attachments[i];
    if (on_demand->content(part) != content || on_demand->content_prefix(part, 20) != content.substr(0, 20) ||
        mail::attachment_body(*on_demand, part) != mail::attachment_body(*message, message->attachments[i])) {
      __builtin_trap();
    }
  }
  const auto hint = mail::sender_bank_hint(*message);
  for (const auto& part : message->attachments) {
    if (part.raw_body && (part.raw_body->begin > part.raw_body->end || part.raw_body->end > message->raw.size()))
      __builtin_trap();
    (void)mail::attachment_body(*message, part);
  }
  mail::MessageOutcome outcome;
  // As a collection run saves them: from the message parsed with contents on demand.
  mail::save_attachments(*on_demand, fuzz::scratch().fresh(), hint, outcome);
  if (message->text_body) (void)mail::extract_links(*message->text_body);
  if (message->html_body) (void)mail::extract_links(*message->html_body);
  return 0;
}
