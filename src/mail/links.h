#pragma once
// The link follower: when a message's attachments held no statement, the links in its text may lead to one, also
// through an HTML page that only redirects. Links are picked out of the text, obvious junk (images, social
// networks, unsubscribe and tracking addresses) is dropped, the most promising ones are tried first, and a
// downloaded file goes through the statement intake under a name from the reply or the address.

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/message.h"
#include "platform/http.h"
#include "platform/mime.h"
#include "platform/result.h"

namespace mail {

// At most the first eight links of the sorted list are tried per message.
inline constexpr size_t MAX_LINKS_PER_MESSAGE = 8;
// The first request of a link and up to three more after HTML redirect pages.
inline constexpr size_t MAX_REQUESTS_PER_LINK = 4;

// Words that mark a statement link, best first: a link's priority is the index of the first one it contains.
inline constexpr std::array<std::string_view, 6> LINK_KEYWORDS = {
    "statement-orders", "statements", "statement", "download", "1c", "vypiska",
};

// Hosts whose links never lead to a statement: a complete domain, or a site name followed by "." that catches the
// name under any top-level domain.
inline constexpr std::array<std::string_view, 10> JUNK_LINK_HOSTS = {
    "mail.ru",   "yandex.",    "google.",   "youtube.", "vk.com",
    "facebook.", "instagram.", "apple.com", "t.me",     "telegram.",
};

// The bulk-mailing service whose "/unsub" addresses are unsubscribe links.
inline constexpr std::string_view MAILING_SERVICE_DOMAIN = "unisender.com";

// Links whose priority holds no keyword rank after all others.
inline constexpr unsigned NO_KEYWORD_PRIORITY = 1000;

// Progress lines show at most this many bytes of an address.
inline constexpr size_t URL_LOG_BYTES = 90;

inline constexpr std::chrono::seconds LINK_REQUEST_TIMEOUT{120};
inline constexpr std::string_view LINK_USER_AGENT = "ledger-hauler/0.1";
// HTTP redirects (3xx with a Location) the client follows on its own within one request.
inline constexpr long LINK_MAX_HTTP_REDIRECTS = 10;
// A link comes from mail anyone can send: a longer body stops the download at this size and fails the link.
inline constexpr size_t MAX_LINK_BODY_BYTES = size_t{64} << 20;

// The HTTP client of one collection run, shared by all its messages. It speaks only http and https, for the first
// request and for every redirect: a message from anyone can name any address.
using LinkClient = platform::http::Client;

// The error is the HTTP client's own text.
Result<LinkClient> build_link_client();

// Tries the links of a message whose attachments saved nothing, best first, until one saves statements. Saved
// paths become the outcome's paths; a failed link's text becomes its error (and the next link is tried).
void follow_links(const platform::mime::Message& message, const LinkClient& client, const std::filesystem::path& out_dir,
                  const std::optional<std::string>& bank_hint, MessageOutcome& outcome);

// Downloads one link, following up to three HTML redirect pages, and hands a file to the statement intake. Gives
// the saved paths (none when the target is no statement or no file) or the link's error text; progress lines go to
// the outcome's lines.
Result<std::vector<std::filesystem::path>> fetch_link(const LinkClient& client, std::string_view link,
                                                      const std::filesystem::path& out_dir,
                                                      const std::optional<std::string>& bank_hint,
                                                      MessageOutcome& outcome);

// The http:// and https:// links of a text in text order, junk dropped, "&amp;" turned into "&"; repeats stay.
std::vector<std::string> extract_links(std::string_view text);

// The index of the first keyword of LINK_KEYWORDS the link contains (any letter case), else NO_KEYWORD_PRIORITY.
unsigned link_priority(std::string_view link);

// The absolute address an HTML page redirects to by script or by a meta refresh, if any.
std::optional<std::string> redirect_target(std::string_view page);

// The name under which a downloaded file goes to the intake: from Content-Disposition, else from the address's
// last segment, else "выписка_1c.txt".
std::string link_file_name(const std::optional<std::string>& content_disposition, std::string_view address);

// The address as a peer excerpt of at most 90 bytes: one line, cut on a character boundary, "…" when cut.
std::string shorten_url(std::string_view address);

}  // namespace mail
