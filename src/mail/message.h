#pragma once
// The first work on a fetched, parsed message: the bank guessed from the sender's mail domain, the attachments that
// may be 1C statements taken back to the bytes that stand in the message, and each of them handed to the statement
// intake. What happened is kept in the message's MessageOutcome, which the link follower continues and the
// collection run reports.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/intake.h"
#include "platform/mime.h"

namespace mail {

// What one message has yielded so far during a collection run.
struct MessageOutcome {
  // Progress lines about this message in the order they arose, each with its own leading blanks.
  std::vector<std::string> lines;
  // Statement files saved for this message, in saving order, with the paths left to a newer statement: what its
  // attachments (or else one link) gave.
  std::vector<std::filesystem::path> paths;
  // The files its intakes wrote, or found there with the same bytes, in that order: also those of an attachment or
  // a link whose intake failed after them, which `paths` does not keep.
  std::vector<std::filesystem::path> stored;
  // The paths its statements must leave as they are (see intake_statements); none when not set.
  KeptForNewer kept;
  // The failure that makes the message count as failed; a later failure replaces an earlier one.
  std::optional<std::string> error;
  // Set when a statement of this message could not be written to the output folder (a folder not created, a file
  // not written): the fault is the folder's or the disk's, not the message's.
  bool output_failed = false;

  // The sink handed to the statement intake: it appends every line, unchanged, to `lines`. It refers to this
  // outcome, so it must not outlive it or be used after the outcome was moved.
  LineSink line_sink();

  // Hands one attachment or downloaded file to the statement intake with line_sink() and `kept`, adds the files it
  // stored to `stored`, and notes an error that lies in the output folder.
  Result<std::vector<std::filesystem::path>> intake(std::string_view data, std::string_view name,
                                                    const std::filesystem::path& out_dir,
                                                    const std::optional<std::string>& bank_hint);
};

// One mail domain from which a bank sends mail, lower case.
struct SenderBankDomain {
  std::string_view domain;
  std::string_view bank;
};

// Fifteen domains of eleven banks, in the order of the banks; a bank's domains stand together.
inline constexpr std::array<SenderBankDomain, 15> SENDER_BANK_DOMAINS = {{
    {"tbank.ru", "Т-Банк"},
    {"tinkoff.ru", "Т-Банк"},
    {"vtb.ru", "ВТБ"},
    {"sberbank.ru", "Сбербанк"},
    {"sber.ru", "Сбербанк"},
    {"alfabank.ru", "Альфа-Банк"},
    {"alfa-bank.ru", "Альфа-Банк"},
    {"gazprombank.ru", "Газпромбанк"},
    {"psbank.ru", "ПСБ"},
    {"rshb.ru", "Россельхозбанк"},
    {"raiffeisen.ru", "Райффайзенбанк"},
    {"open.ru", "Открытие"},
    {"tochka.com", "Точка"},
    {"tochka-bank.ru", "Точка"},
    {"mkb.ru", "МКБ"},
}};

// The bank whose table domain is the sender's mail domain or a parent of it; the sender is the first mailbox of
// From (the first member of a group). Only ever a fallback name for the intake.
std::optional<std::string> sender_bank_hint(const platform::mime::Message& message);

// Hands every attachment that may be a statement to the intake, in the parser's order; stops at the first intake
// error, which becomes the outcome's error (and empties its paths).
void save_attachments(const platform::mime::Message& message, const std::filesystem::path& out_dir,
                      const std::optional<std::string>& bank_hint, MessageOutcome& outcome);

// The part's bytes with the transfer encoding undone: for a text part taken from the raw body, without any
// character-set conversion; for every other part as the parser decoded it.
std::string attachment_body(const platform::mime::Message& message, const platform::mime::Part& part);

// The bytes A–Z, a–z, 0–9, "+", "/" and "=" of the input, in order.
std::string base64_alphabet_filter(std::string_view bytes);

// Quoted-printable decoding that never fails: "=XX" (hex, any case) is a byte, "=" before a line end is a soft
// break, any other "=" stays.
std::string decode_quoted_printable(std::string_view bytes);

// A name ending in ".txt" or ".zip" (any letter case), or a body that begins with "1CClientBankExchange".
bool is_statement_candidate(std::string_view name, std::string_view body);

}  // namespace mail
