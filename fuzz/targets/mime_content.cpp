// A fetched mail: MIME parsing, then the message-content step (bank hint from the sender, attachment bodies,
// statements saved into a scratch folder), and the bodies the link follower would read. Every text the parser
// gives is UTF-8, every statement found is stored under a name the file system takes, and every line is one line.
#include "fuzz_support.h"
#include "mail/links.h"
#include "mail/message.h"
#include "platform/mime.h"

namespace {

void check_text(std::string_view text) {
  if (!platform::is_valid_utf8(text)) __builtin_trap();
}

void check_addresses(const std::vector<platform::mime::Address>& addresses) {
  for (const auto& a : addresses) {
    check_text(a.name);
    check_text(a.email);
    check_addresses(a.members);
  }
}

// Every text of the parsed message: header fields, subject, addresses, bodies, and each part's descriptive fields.
void check_texts(const platform::mime::Message& m) {
  for (const auto& [name, value] : m.headers) {
    check_text(name);
    check_text(value);
  }
  check_text(m.subject.value_or(""));
  check_addresses(m.from);
  check_text(m.text_body.value_or(""));
  check_text(m.html_body.value_or(""));
  for (const auto& part : m.attachments) {
    for (std::string_view text : {std::string_view(part.type), std::string_view(part.subtype)}) check_text(text);
    check_text(part.disposition.value_or(""));
    check_text(part.transfer_encoding.value_or(""));
    for (const auto* params : {&part.type_params, &part.disposition_params}) {
      for (const auto& p : *params) {
        check_text(p.name);
        check_text(p.value);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = platform::mime::parse(std::string(fuzz::bytes(data, size)));
  if (!message) return 0;
  // Contents decoded on demand, whole or only their first bytes, are those of a parse that decodes them all.
  auto on_demand = platform::mime::parse(std::string(fuzz::bytes(data, size)), platform::mime::ContentOf::OnDemand);
  if (!on_demand || on_demand->attachments.size() != message->attachments.size()) __builtin_trap();
  check_texts(*message);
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
  const auto out = fuzz::scratch().fresh();
  mail::save_attachments(*on_demand, out, hint, outcome);
  fuzz::check_saved(out, outcome.paths);
  for (const std::string& line : outcome.lines) fuzz::check_line(line);
  if (outcome.error) fuzz::check_storable(*outcome.error);
  if (message->text_body) (void)mail::extract_links(*message->text_body);
  if (message->html_body) (void)mail::extract_links(*message->html_body);
  return 0;
}
