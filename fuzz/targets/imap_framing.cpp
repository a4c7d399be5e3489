// The IMAP response framing fed as a server stream: greeting, LOGIN, SELECT, then commands until the stream is
// used up, each answer gathered with its literals and read by the SEARCH reader. The first byte sets how many
// bytes each read hands over, so that lines and literals break at every place. The literals of one answer stay
// within the connection's bound for them.
#include <algorithm>
#include <memory>

#include "fuzz_support.h"
#include "mail/imap.h"
#include "platform/tls_stream.h"

namespace {

class ScriptedServer final : public platform::ByteStream {
 public:
  ScriptedServer(std::string_view script, size_t step) : script_(script), step_(step) {}
  Result<size_t> read_some(std::span<char> into) override {
    const size_t n = std::min({into.size(), step_, script_.size()});
    std::copy_n(script_.data(), n, into.data());
    script_.remove_prefix(n);
    return n;
  }
  Result<void> write_all(std::string_view) override { return {}; }

 private:
  std::string_view script_;
  size_t step_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = data[0] == 0 ? 8192 : data[0];
  // A bound for the literals of one response that an input can pass.
  constexpr uint64_t literal_bytes = 16'384;
  auto conn = mail::ImapConn::start(std::make_unique<ScriptedServer>(fuzz::bytes(data + 1, size - 1), step),
                                    literal_bytes);
  if (!conn) return 0;
  if (!conn->login("user@example.test", "secret")) return 0;
  if (!conn->select("INBOX")) return 0;
  for (int i = 0; i < 64; ++i) {
    auto reply = conn->command("UID SEARCH ALL");
    if (!reply) break;
    uint64_t total = 0;
    for (const std::string& literal : reply->literals) total += literal.size();
    if (total > literal_bytes) __builtin_trap();
    (void)mail::parse_search_uids(reply->text);
  }
  return 0;
}
