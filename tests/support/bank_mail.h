#pragma once
// Messages as banks send them, for the collection tests and benchmarks: whole RFC 5322 messages with attachments in
// Base64 or quoted-printable, text and HTML bodies, any Subject and Date or none. The statements themselves come from
// statements.h, ZIP archives of them from zip_writer.h; the encodings are those of mail_builder.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

enum class Transfer { Base64, QuotedPrintable };

struct Attachment {
  std::string name;  // filename of Content-Disposition and name of Content-Type; empty: neither is written
  std::string content_type = "application/octet-stream";
  std::string charset;  // added to Content-Type when not empty
  Transfer transfer = Transfer::Base64;
  std::string data;
};

struct Mail {
  std::string from = "Сбербанк <noreply@sberbank.ru>";
  std::optional<std::string> subject = "Выписка по счёту";
  std::string date = "Thu, 01 Feb 2024 10:00:00 +0300";
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::vector<Attachment> attachments;
  // When set, a filler image attachment brings the message up to about this many bytes.
  size_t pad_to = 0;
};

// Bytes that do not compress, as a picture's or an archive's would; the same seed (not 0) gives the same bytes.
std::string noise(size_t size, uint32_t seed = 2463534242u);

// The message as it would lie in a mailbox: CR LF line ends, MIME multipart when it has attachments or both
// bodies, non-ASCII header texts as RFC 2047 encoded words.
std::string build_message(const Mail& mail);

// A message of the bank with a short text and the sample statement of `account` attached as st.txt.
std::string statement_mail(const std::string& account);

}  // namespace test_support
