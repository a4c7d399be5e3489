#include "mail/message.h"

#include <fmt/format.h>

#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/text.h"

namespace mail {

namespace {

constexpr std::string_view kStatementMagic = "1CClientBankExchange";


int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name under which an attachment goes to the intake.
std::string attachment_name(const platform::mime::Part& part) {
  if (part.disposition) {
    if (auto filename = part.disposition_param("filename")) return *filename;
  }
  if (auto name = part.type_param("name")) return *name;
  return "attachment.bin";
}

}  // namespace

LineSink MessageOutcome::line_sink() {
  return [lines = &lines](std::string line) { lines->push_back(std::move(line)); };
}

Result<std::vector<std::filesystem::path>> MessageOutcome::intake(std::string_view data, std::string_view name,
                                                                  const std::filesystem::path& out_dir,
                                                                  const std::optional<std::string>& bank_hint) {
  IntakeRecord record;
  Result<std::vector<std::filesystem::path>> saved =
      intake_statements(data, name, out_dir, bank_hint, line_sink(), kept, record);
  stored.insert(stored.end(), record.stored.begin(), record.stored.end());
  if (!saved && record.failure == IntakeFailure::Output) output_failed = true;
  return saved;
}

std::optional<std::string> sender_bank_hint(const platform::mime::Message& message) {
  const platform::mime::Address* sender = message.first_from_mailbox();
  if (!sender || sender->email.empty()) return std::nullopt;
  const std::string address = platform::to_lower(sender->email);
  const size_t at = address.rfind('@');
  const std::string_view domain = at == std::string::npos ? std::string_view(address)
                                                          : std::string_view(address).substr(at + 1);
  for (const auto& row : SENDER_BANK_DOMAINS) {
    if (domain == row.domain ||
        (domain.size() > row.domain.size() && domain.ends_with(row.domain) &&
         domain[domain.size() - row.domain.size() - 1] == '.')) {
      return std::string(row.bank);
    }
  }
  return std::nullopt;
}

void save_attachments(const platform::mime::Message& message, const std::filesystem::path& out_dir,
                      const std::optional<std::string>& bank_hint, MessageOutcome& outcome) {
  for (const auto& part : message.attachments) {
    const std::string name = attachment_name(part);
    std::optional<std::string> body;
    if (!is_statement_candidate(name, {})) {
      // Not a candidate by its name, as most pictures and documents: the body's first bytes decide, and a binary
      // part is decoded only that far.
      if (part.held_as_text) body = attachment_body(message, part);
      if (!is_statement_candidate(name, body ? *body : message.content_prefix(part, kStatementMagic.size()))) continue;
    }
    if (!body) body = attachment_body(message, part);

    auto saved = outcome.intake(*body, name, out_dir, bank_hint);
    if (!saved) {
      // Files stored before stay on disk (and in `stored`), but the message has failed and will be read again.
      outcome.error = std::move(saved.error());
      outcome.paths.clear();
      return;
    }
    if (saved->empty()) continue;
    outcome.lines.push_back(fmt::format("  вложение: {}", platform::peer_excerpt(name)));
    outcome.paths.insert(outcome.paths.end(), saved->begin(), saved->end());
  }
}

std::string attachment_body(const platform::mime::Message& message, const platform::mime::Part& part) {
  if (!part.held_as_text) return message.content(part);

  // The parser has turned the text into UTF-8; a statement must reach the intake in its own encoding, so the
  // bytes are taken from the message again and only the transfer encoding is undone.
  if (!part.raw_body || part.raw_body->begin >= part.raw_body->end || part.raw_body->end > message.raw.size()) {
    return message.content(part);
  }
  const std::string_view raw = message.raw_body(part);
  const std::string encoding = platform::ascii_lower(platform::trim(part.transfer_encoding.value_or("")));
  if (encoding == "base64") {
    // Decoded straight from the raw body: the same as decoding base64_alphabet_filter(raw), without that copy.
    if (auto decoded = platform::base64_decode_alphabet_only(raw)) return std::move(*decoded);
    return std::string(raw);
  }
  if (encoding == "quoted-printable") return decode_quoted_printable(raw);
  return std::string(raw);
}

std::string base64_alphabet_filter(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
        c == '=') {
      out += c;
    }
  }
  return out;
}

std::string decode_quoted_printable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const char c = bytes[i];
    if (c != '=') {
      out += c;
      ++i;
      continue;
    }
    if (i + 2 < bytes.size() && hex_value(bytes[i + 1]) >= 0 && hex_value(bytes[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(bytes[i + 1]) * 16 + hex_value(bytes[i + 2]));
      i += 3;
    } else if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') {
      i += 3;  // soft line break
    } else if (i + 1 < bytes.size() && (bytes[i + 1] == '\n' || bytes[i + 1] == '\r')) {
      i += 2;  // soft line break with a lone LF or CR
    } else {
      out += '=';
      ++i;
    }
  }
  return out;
}

bool is_statement_candidate(std::string_view name, std::string_view body) {
  const std::string lower = platform::to_lower(name);
  if (lower.ends_with(".txt") || lower.ends_with(".zip")) return true;
  return body.size() >= kStatementMagic.size() && body.starts_with(kStatementMagic);
}

}  // namespace mail
