/*
 * Pure string helpers for the link follower: they find http(s) links in message text, drop junk
 * ones, rank the rest by keyword, read redirect targets out of HTML pages and choose a file name
 * for a downloaded body. extract_links scans for "http", cuts each link at the first closing
 * character, trims trailing punctuation, decodes "&amp;" and filters through is_junk_link.
 * link_file_name tries Content-Disposition first, then the address, then a fixed name.
 */
#include "mail/links.h"

#include <algorithm>

#include "platform/text.h"
#include "platform/url.h"

namespace mail {

namespace {

// Copies the text between matches and appends `to` after each one. Searching resumes after the
// match, so inserted text is never rescanned: "a&amp;b" becomes "a&b".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string replaced;
  size_t rest = 0;
  for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, rest)) {
    replaced.append(text.substr(rest, at - rest)).append(to);
    rest = at + from.size();
  }
  return replaced.append(text.substr(rest));
}

// Characters that close a link in text or markup (quotes, closing brackets, angle brackets, pipe),
// plus any Unicode space.
bool ends_link(char32_t c) {
  switch (c) {
    case U'"':
    case U'\'':
    case U')':
    case U'<':
    case U'>':
    case U']':
    case U'|':
    case U'}':
      return true;
    default:
      return platform::is_unicode_space(c);
  }
}

constexpr std::array<std::string_view, 9> NON_DOCUMENT_ENDINGS = {
    ".png", ".jpg", ".jpeg", ".gif", ".svg", ".webp", ".css", ".js", ".ico",
};

// Images, style sheets, social networks, unsubscribe and tracking addresses never lead to a statement.
bool is_junk_link(std::string_view link) {
  // Lower-casing once makes every comparison below case-insensitive.
  const std::string lower = platform::to_lower(link);
  const std::string_view view = lower;

  std::string_view host;
  // The host is the text after the first "://", cut at a second "://" (an address carried inside
  // another) and then at the first of "/?#". Without a scheme it stays empty.
  if (size_t scheme_end = view.find("://"); scheme_end != std::string_view::npos) {
    host = view.substr(scheme_end + 3);
    host = host.substr(0, host.find("://"));
    host = host.substr(0, host.find_first_of("/?#"));
  }
  const std::string_view path = view.substr(0, view.find_first_of("?#"));

  if (std::ranges::any_of(NON_DOCUMENT_ENDINGS, [&](std::string_view e) { return path.ends_with(e); })) return true;
  for (std::string_view entry : JUNK_LINK_HOSTS) {
    if (host == entry || host.starts_with(entry)) return true;
    // A subdomain matches only with a dot before the entry, so "a.host.tld" matches "host.tld" but
    // "ahost.tld" does not.
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  const auto contains = [&](std::string_view part) { return view.find(part) != std::string_view::npos; };
  if (contains("unsubscribe")) return true;
  if (contains(std::string(MAILING_SERVICE_DOMAIN) + "/") && contains("/unsub")) return true;
  return contains("list-manage") || contains("tracking");
}

std::string_view up_to_semicolon(std::string_view text) { return text.substr(0, text.find(';')); }

}  // namespace

std::vector<std::string> extract_links(std::string_view text) {
  std::vector<std::string> links;
  size_t from = 0;
  while (true) {
    const size_t start = text.find("http", from);
    if (start == std::string_view::npos) break;
    const std::string_view rest = text.substr(start);
    // A bare "http" that is not a scheme is skipped; the search resumes four bytes later.
    if (!rest.starts_with("http://") && !rest.starts_with("https://")) {
      from = start + 4;
      continue;
    }
    size_t end = start;
    // Advances by whole characters through next_char, so the cut never splits a UTF-8 sequence. It
    // stops at the first ends_link character or at the end of the text.
    while (end < text.size()) {
      size_t next = end;
      if (ends_link(platform::next_char(text, next))) break;
      end = next;
    }
    std::string link(text.substr(start, end - start));
    while (!link.empty() && std::string_view(",.:;").find(link.back()) != std::string_view::npos) link.pop_back();
    link = replace_all(link, "&amp;", "&");
    if (!is_junk_link(link)) links.push_back(std::move(link));
    // The next search starts after this link, even a junk one, so no part of it is found again.
    from = end;
  }
  return links;
}

// The value is the index of the first LINK_KEYWORDS entry found in the lower-cased link;
// follow_links tries lower values first.
unsigned link_priority(std::string_view link) {
  const std::string lower = platform::to_lower(link);
  for (size_t i = 0; i < LINK_KEYWORDS.size(); ++i) {
    if (lower.find(LINK_KEYWORDS[i]) != std::string::npos) return static_cast<unsigned>(i);
  }
  return NO_KEYWORD_PRIORITY;
}

std::optional<std::string> redirect_target(std::string_view page) {
  // A script redirect first, then a meta refresh ("0; URL=...").
  constexpr std::array<std::string_view, 4> markers = {"location.href=\"", "location.href='", "URL=", "url="};
  // Markers are tried in order, and the first value starting with "http" wins. Otherwise the next
  // marker is tried.
  for (std::string_view marker : markers) {
    const size_t at = page.find(marker);
    if (at == std::string_view::npos) continue;
    // "&amp;" is turned into "&" before the value's end is looked for: its ";" does not end the address.
    std::string_view rest = page.substr(at + marker.size());
    std::string value;
    while (true) {
      const size_t end = rest.find_first_of("\"';>");
      if (end != std::string_view::npos && rest[end] == ';' && end >= 4 && rest.substr(end - 4, 5) == "&amp;") {
        value.append(rest.substr(0, end - 4)).append("&");
        rest.remove_prefix(end + 1);
        continue;
      }
      value.append(rest.substr(0, end));
      break;
    }
    if (value.starts_with("http")) return value;
  }
  return std::nullopt;
}

std::string link_file_name(const std::optional<std::string>& content_disposition, std::string_view address) {
  if (content_disposition) {
    const std::string_view value = *content_disposition;
    // RFC 5987 form: charset'language'percent-encoded-name.
    if (size_t at = value.find("filename*="); at != std::string_view::npos) {
      std::string_view encoded = up_to_semicolon(value.substr(at + 10));
      // Drops the "charset'language'" prefix only when both quotes are there.
      if (size_t first = encoded.find('\''); first != std::string_view::npos) {
        if (size_t second = encoded.find('\'', first + 1); second != std::string_view::npos) {
          encoded = encoded.substr(second + 1);
        }
      }
      std::string name = platform::percent_decode(encoded);
      // A name that does not decode to valid UTF-8 falls through to the plain filename= form.
      if (platform::is_valid_utf8(name)) return name;
    }
    if (size_t at = value.find("filename="); at != std::string_view::npos) {
      std::string_view name = platform::trim(up_to_semicolon(value.substr(at + 9)));
      while (name.starts_with('"')) name.remove_prefix(1);
      while (name.ends_with('"')) name.remove_suffix(1);
      if (!name.empty()) return std::string(name);
    }
  }
  std::string_view path = address.substr(0, address.find_first_of("?#"));
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.find('.') != std::string_view::npos) {
    std::string name = platform::percent_decode(path);
    if (platform::is_valid_utf8(name)) return name;
  }
  return "выписка_1c.txt";
}

// The form an address takes in log lines, through platform::peer_excerpt bounded by URL_LOG_BYTES.
std::string shorten_url(std::string_view address) { return platform::peer_excerpt(address, URL_LOG_BYTES); }

}  // namespace mail
