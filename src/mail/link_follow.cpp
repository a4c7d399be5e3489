// The network half of the link follower: the run's HTTP client, one link with its HTML redirect pages, and the
// links of one message in priority order.

#include <fmt/format.h>

#include <algorithm>

#include "store/intake.h"
#include "mail/links.h"
#include "platform/text.h"

namespace mail {

namespace {

namespace http = platform::http;

// A header value counts only when it is visible ASCII and tabs; anything else is as if the header were missing.
std::optional<std::string> visible_header(const http::Response& response, std::string_view name) {
  std::optional<std::string> value = response.header(name);
  if (!value) return std::nullopt;
  const bool visible = std::ranges::all_of(*value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 32 && b <= 126) || b == '\t';
  });
  if (!visible) return std::nullopt;
  return value;
}

}  // namespace

Result<LinkClient> build_link_client() {
  http::Options options;
  options.timeout = LINK_REQUEST_TIMEOUT;
  options.user_agent = std::string(LINK_USER_AGENT);
  options.max_redirects = LINK_MAX_HTTP_REDIRECTS;
  options.max_body_bytes = MAX_LINK_BODY_BYTES;
  return http::Client::create(std::move(options));
}

Result<std::vector<std::filesystem::path>> fetch_link(const LinkClient& client, std::string_view link,
                                                      const std::filesystem::path& out_dir,
                                                      const std::optional<std::string>& bank_hint,
                                                      MessageOutcome& outcome) {
  std::string address(link);
  for (size_t requests = 1;; ++requests) {
    std::expected<http::Response, http::Failure> response = client.exchange({.url = address});
    if (!response) {
      // No reply at all, a refused status, or a reply whose body broke off (or outgrew the bound) after its headers.
      const http::Failure& failure = response.error();
      if (!failure.head) return fail(fmt::format("запрос не удался: {}", failure.text));
      if (!failure.head->is_success()) {
        return fail(fmt::format("HTTP {}", http::status_line(failure.head->status)));
      }
      return fail(failure.text);
    }
    if (!response->is_success()) return fail(fmt::format("HTTP {}", http::status_line(response->status)));
    const std::string content_type = visible_header(*response, "Content-Type").value_or("");
    const std::optional<std::string> disposition = visible_header(*response, "Content-Disposition");
    const std::string& body = response->body;

    const bool html = content_type.find("html") != std::string::npos || (!body.empty() && body.front() == '<');
    if (!html) {
      Result<std::vector<std::filesystem::path>> saved =
          outcome.intake(body, link_file_name(disposition, address), out_dir, bank_hint);
      if (saved && saved->empty()) outcome.lines.push_back("  по ссылке не 1C-выписка: " + shorten_url(address));
      return saved;
    }

    std::optional<std::string> target = redirect_target(platform::from_utf8_lossy(body));
    if (!target) {
      outcome.lines.push_back("  ссылка не выписка: " + shorten_url(address));
      return std::vector<std::filesystem::path>{};
    }
    outcome.lines.push_back("  письмо-ссылка ведёт на " + shorten_url(*target));
    if (requests >= MAX_REQUESTS_PER_LINK) return fail("слишком много перенаправлений");
    address = std::move(*target);
  }
}

void follow_links(const platform::mime::Message& message, const LinkClient& client, const std::filesystem::path& out_dir,
                  const std::optional<std::string>& bank_hint, MessageOutcome& outcome) {
  // The parser renders the missing body from the other one, so a link is often found in both texts.
  struct Ranked {
    unsigned priority;
    std::string link;
  };
  std::vector<Ranked> ranked;
  for (const std::optional<std::string>* text : {&message.text_body, &message.html_body}) {
    if (!*text) continue;
    for (std::string& link : extract_links(**text)) ranked.push_back({link_priority(link), std::move(link)});
  }
  // Equal priorities keep their text order; only neighbours that are equal after sorting are merged.
  std::ranges::stable_sort(ranked, {}, &Ranked::priority);
  const auto repeats = std::ranges::unique(ranked, {}, &Ranked::link);
  ranked.erase(repeats.begin(), repeats.end());
  if (ranked.size() > MAX_LINKS_PER_MESSAGE) ranked.resize(MAX_LINKS_PER_MESSAGE);

  for (const auto& [priority, link] : ranked) {
    Result<std::vector<std::filesystem::path>> saved = fetch_link(client, link, out_dir, bank_hint, outcome);
    if (!saved) {
      outcome.error = std::move(saved.error());
    } else if (!saved->empty()) {
      outcome.paths = std::move(*saved);
      return;
    }
  }
}

}  // namespace mail
