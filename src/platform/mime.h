#pragma once
// MIME messages on GMime 3: a whole message is parsed once into plain values (headers, sender, date, bodies and
// attachment parts) and GMime's objects are gone again before parse() returns.
//
// Which parts are bodies: walking the MIME tree in order, the first text/plain leaf and the first text/html leaf
// that are meant to be read in the message (no "attachment" disposition, no file name in Content-Disposition or
// Content-Type) are the text body and the HTML body. Every other leaf part, and every attached message (which is
// not looked into), is an attachment, in tree order.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform::mime {

struct Param {
  std::string name;   // as written
  std::string value;  // decoded (RFC 2231 and encoded words) as UTF-8
};

// One entry of an address header: a mailbox, or a group with its member mailboxes.
struct Address {
  std::string name;   // display name, decoded; may be empty
  std::string email;  // the mailbox's address; empty for a group, or when the entry had none
  bool is_group = false;
  std::vector<Address> members;  // of a group
};

// A Date header's moment as written in the message: its local time and its own UTC offset.
struct DateTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int utc_offset_minutes = 0;
};

// Byte range [begin, end) within the parsed message.
struct Range {
  size_t begin = 0;
  size_t end = 0;
};

struct Part {
  std::string type;     // lower case, e.g. "application"
  std::string subtype;  // lower case, e.g. "octet-stream"
  std::vector<Param> type_params;
  std::optional<std::string> disposition;  // "attachment", "inline", … as written; none without the header
  std::vector<Param> disposition_params;
  std::optional<std::string> transfer_encoding;  // the Content-Transfer-Encoding value as written (unfolded)

  // A text/* part other than text/html: its content is the text converted from its charset to UTF-8.
  bool held_as_text = false;
  // An attached message (message/rfc822 and the like): its content is the message's own bytes.
  bool is_message = false;

  // The transfer-decoded bytes; for text/* parts (HTML included) the text converted to UTF-8 from the part's
  // charset (bytes that do not fit the charset, or an unknown charset, give U+FFFD). Empty while `deferred`.
  std::string content;
  // Set by a parse with ContentOf::OnDemand: `content` has not been made; Message::content() and content_prefix()
  // make it from the raw body, undoing this transfer encoding, when asked.
  enum class Deferred { No, Identity, Base64, QuotedPrintable };
  Deferred deferred = Deferred::No;
  // Where the part's body stands in the parsed bytes, from after its header to the end of the part; known for
  // leaf parts and, when GMime reproduces its bytes exactly, for attached messages.
  std::optional<Range> raw_body;

  std::optional<std::string> type_param(std::string_view name) const;         // name matched in any case
  std::optional<std::string> disposition_param(std::string_view name) const;  // name matched in any case
};

struct Message {
  std::string raw;  // the bytes that were parsed; raw_body ranges point into them

  std::vector<std::pair<std::string, std::string>> headers;  // the message's own header fields, in order
  std::optional<std::string> subject;                        // decoded; none without the header
  std::vector<Address> from;                                 // in header order; empty without the header
  std::optional<DateTime> date;                              // none without a readable Date header

  std::optional<std::string> text_body;  // the first text body, or the HTML body rendered as plain text
  std::optional<std::string> html_body;  // the first HTML body, or the text body rendered as HTML
  std::vector<Part> attachments;

  // The value of the first header field of that name (any letter case), decoded.
  std::optional<std::string> header(std::string_view name) const;
  // The first mailbox of From, looking into groups in order (an empty group is passed over).
  const Address* first_from_mailbox() const;
  // The part's raw body bytes; empty when the range is unknown.
  std::string_view raw_body(const Part& part) const;

  // The part's content: `content`, or for a deferred part the same bytes decoded now.
  std::string content(const Part& part) const;
  // The first `size` bytes of content(part) (all of it when shorter); a deferred binary part is decoded only as far
  // as needed.
  std::string content_prefix(const Part& part, size_t size) const;
};

// When parse() decodes the content of attachment parts.
enum class ContentOf {
  AllParts,  // every part's `content` is filled in
  // Attachments whose raw body can be decoded later (transfer encoding base64, quoted-printable or none) are left
  // deferred: a reader that looks at a few of them, or only at their first bytes, does not pay for the others.
  OnDemand,
};

// Parses a whole message. Fails with "не удалось разобрать письмо" when GMime finds no message in the bytes.
Result<Message> parse(std::string raw, ContentOf content_of = ContentOf::AllParts);

// Plain text of an HTML document: tags dropped (line breaks for <br> and block elements), script, style and head
// left out, character references decoded, white space collapsed.
std::string html_to_text(std::string_view html);

// HTML of a plain text: &, <, > and " escaped, every line end a <br>.
std::string text_to_html(std::string_view text);

}  // namespace platform::mime
