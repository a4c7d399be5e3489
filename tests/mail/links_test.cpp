/*
 * Tests the link helpers of the mail code. extract_links pulls candidate addresses out of message
 * text, link_priority ranks them by keyword, redirect_target reads the next address from a
 * redirect page, link_file_name picks a name for a downloaded file, and shorten_url fits an
 * address into one progress line. Each test is driven by a table that pairs an input with its
 * expected result, and a failure prints the row's name or input so the failing row can be found.
 */
#include "mail/links.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One row of the extract_links table. Its name becomes the test's suffix, so it must be unique and
// hold only letters, digits and underscores.
struct ExtractCase {
  const char* name;
  std::string text;
  // The expected links in text order. An empty list means every address found in the text is
  // filtered out.
  std::vector<std::string> links;
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.name; }

class ExtractLinks : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractLinks, FindsTheLinksOfAText) {
  // Whole vectors are compared, so the order and the repeats of the links count as much as their
  // text.
  EXPECT_EQ(mail::extract_links(GetParam().text), GetParam().links);
}

// The cases cover trailing punctuation being dropped and &amp; being decoded. A closing
// parenthesis ends a link, so a(1).txt comes out as a(1. Only a lowercase scheme is found, and
// every terminator is checked, including a two-byte one. Links are also filtered by file ending,
// host and path words. A host filter matches only a whole label: gmail.ru and notvk.com stay, and
// so does an address with a user part before a listed host.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractLinks,
    ::testing::Values(
        ExtractCase{"ImageFollowedByFullStop", "Logo: https://bank.example/logo.png.", {}},
        ExtractCase{"TrailingCommaDropped",
                    "Get it at https://bank.example/files/statement.txt, please",
                    {"https://bank.example/files/statement.txt"}},
        ExtractCase{"TrailingPunctuationRunDropped", "see http://a.example/x.txt.;:,", {"http://a.example/x.txt"}},
        ExtractCase{"AmpersandEntityInHtml",
                    R"(<a href="https://bank.example/get?id=5&amp;fmt=1c">)",
                    {"https://bank.example/get?id=5&fmt=1c"}},
        ExtractCase{"InsideParentheses", "(https://bank.example/st.txt)", {"https://bank.example/st.txt"}},
        ExtractCase{"OpeningParenthesisKept", "https://bank.example/a(1).txt end", {"https://bank.example/a(1"}},
        ExtractCase{"CapitalSchemeNotFound", "HTTP://bank.example/st.txt Http://x.example/y", {}},
        ExtractCase{"HttpWithoutSchemeSkipped", "httpx http:/ https//a httpshttp://b.example/f",
                    {"http://b.example/f"}},
        ExtractCase{"EveryTerminator",
                    "http://a.example/1\"http://a.example/2'http://a.example/3<http://a.example/4>"
                    "http://a.example/5]http://a.example/6|http://a.example/7}http://a.example/8\t"
                    "http://a.example/9\xC2\xA0http://a.example/10",
                    {"http://a.example/1", "http://a.example/2", "http://a.example/3", "http://a.example/4",
                     "http://a.example/5", "http://a.example/6", "http://a.example/7", "http://a.example/8",
                     "http://a.example/9", "http://a.example/10"}},
        ExtractCase{"RepeatsStayInTextOrder", "http://b.example/x http://a.example/y http://b.example/x",
                    {"http://b.example/x", "http://a.example/y", "http://b.example/x"}},
        ExtractCase{"CyrillicTextAroundLink", "Выписка: https://bank.example/выписка.txt — готова",
                    {"https://bank.example/выписка.txt"}},
        ExtractCase{"NonDocumentEndings",
                    "http://a.example/s.CSS http://a.example/i.ico?v=2 http://a.example/p.JPEG#x "
                    "http://a.example/a.js http://a.example/w.webp http://a.example/s.svg http://a.example/g.gif "
                    "http://a.example/j.jpg http://a.example/ok.json",
                    {"http://a.example/ok.json"}},
        ExtractCase{"JunkHosts",
                    "https://mail.ru/x https://e.mail.ru/x https://yandex.ru/x https://google.com/x "
                    "https://youtube.com/x https://vk.com/bank https://m.vk.com/b https://facebook.com/b "
                    "https://instagram.com/b https://apple.com/app https://t.me/bank https://telegram.org/x "
                    "https://MAIL.RU/X https://user@vk.com/x",
                    {"https://user@vk.com/x"}},
        ExtractCase{"HostMatchesOnlyAtDotOrStart",
                    "https://gmail.ru/x https://notvk.com/x https://bank.example/?next=https://vk.com",
                    {"https://gmail.ru/x", "https://notvk.com/x", "https://bank.example/?next=https://vk.com"}},
        ExtractCase{"UnsubscribeAndTracking",
                    "https://bank.example/Unsubscribe?u=1 https://us1.list-manage.com/x "
                    "https://bank.example/tracking/1 https://go.unisender.com/ru/unsubscribe "
                    "https://cp.unisender.com/ru/unsub?id=1 https://unisender.com/news https://bank.example/unsub",
                    {"https://unisender.com/news", "https://bank.example/unsub"}}),
    [](const auto& info) { return info.param.name; });

// The priority is the table index of the first keyword that matches when the table is walked in
// order, and matching ignores case. So statements/download gets 1, not 3, because the statements
// keyword comes before download in the table.
TEST(LinkPriority, RanksByTheFirstKeywordInTableOrder) {
  struct Case {
    const char* link;
    unsigned priority;
  } cases[] = {
      {"https://bank.example/statement-orders/1", 0},
      {"https://bank.example/Statements/1", 1},
      {"https://bank.example/statement/1", 2},
      {"https://bank.example/download?id=1", 3},
      {"https://bank.example/1C/file", 4},
      {"https://bank.example/vypiska", 5},
      {"https://bank.example/statements/download", 1},
      {"https://bank.example/", mail::NO_KEYWORD_PRIORITY},
  };
  // Streaming the link into the failure message names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(mail::link_priority(c.link), c.priority) << c.link;
}

// Two markers are read: a script location.href and a meta refresh URL=. Only an absolute http or
// https target is returned. A relative script target lets the meta target win. A target ends at a
// closing quote, at a semicolon that is not part of &amp;, at an unquoted tag end, or at the end
// of the page.
TEST(RedirectTarget, ReadsScriptAndMetaRefreshMarkers) {
  struct Case {
    const char* page;
    std::optional<std::string> target;
  } cases[] = {
      {R"(<script>location.href="https://bank.example/file.txt";</script>)", "https://bank.example/file.txt"},
      {R"(<script>window.location.href='https://bank.example/f?a=1&amp;b=2'</script>)",
       "https://bank.example/f?a=1&b=2"},
      {R"(<meta http-equiv="refresh" content="0; URL=https://bank.example/f.txt">)", "https://bank.example/f.txt"},
      {R"(<meta http-equiv="refresh" content="0;url=http://bank.example/f>)", "http://bank.example/f"},
      {R"(<meta http-equiv="refresh" content="0; URL=/relative/f.txt">)", std::nullopt},
      {R"(<script>location.href="/relative";</script><meta content="0; URL=https://bank.example/abs">)",
       "https://bank.example/abs"},
      {"location.href=\"https://bank.example/no-end", "https://bank.example/no-end"},
      {R"(<meta content="0; URL=https://bank.example/f?a=1&amp;b=2&amp;c=3;x">)", "https://bank.example/f?a=1&b=2&c=3"},
      // Only the first occurrence of a marker counts.
      {R"(URL=/a URL=https://bank.example/b)", std::nullopt},
      {"<p>nothing here</p>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::redirect_target(c.page), c.target) << c.page;
}

// The name comes first from filename*, which is percent-decoded with an optional UTF-8'' prefix
// and accepts either hex case. Next comes filename=, quoted or plain, and plain values are not
// percent-decoded. Last comes the address's final path segment, without its query or fragment. A
// malformed escape leaves the value as it is, and an empty filename* yields an empty name. A
// segment with no dot, an empty segment, or one that decodes to bad UTF-8 gets the fixed fallback
// name.
TEST(LinkFileName, TakesTheNameFromTheReplyOrTheAddress) {
  struct Case {
    std::optional<std::string> disposition;
    const char* address;
    const char* name;
  } cases[] = {
      {"attachment; filename*=UTF-8''%D0%B2.txt", "https://b.example/x", "в.txt"},
      {"attachment; filename*=UTF-8''%d0%b2.txt; size=5", "https://b.example/x", "в.txt"},
      {"attachment; filename*=UTF-8''", "https://b.example/x.txt", ""},
      {"attachment; filename*=st%20001.txt", "https://b.example/x", "st 001.txt"},
      {"attachment; filename*=%zz%2", "https://b.example/x", "%zz%2"},
      // Invalid UTF-8 after decoding falls back to filename=.
      {"attachment; filename*=UTF-8''%FF.txt; filename=\"plain.txt\"", "https://b.example/x", "plain.txt"},
      {"attachment; filename=\"statement 1.txt\"", "https://b.example/x", "statement 1.txt"},
      {"attachment; filename=  \"\"q.txt\"\"  ; x=1", "https://b.example/x", "q.txt"},
      {"attachment; filename=a%20b.txt", "https://b.example/x", "a%20b.txt"},
      {"attachment; filename=\"\"", "https://b.example/files/st%20001.txt", "st 001.txt"},
      {"attachment", "https://b.example/files/st%20001.txt?x=1#f", "st 001.txt"},
      {std::nullopt, "https://b.example/download?id=5", "выписка_1c.txt"},
      {std::nullopt, "https://b.example/files/%FF.txt", "выписка_1c.txt"},
      {std::nullopt, "https://b.example/", "выписка_1c.txt"},
      {std::nullopt, "https://b.example/a.b/c", "выписка_1c.txt"},
  };
  for (const auto& c : cases) {
    // Prints the disposition, or (none), together with the address, so the failing row can be
    // identified.
    EXPECT_EQ(mail::link_file_name(c.disposition, c.address), c.name)
        << c.disposition.value_or("(none)") << " " << c.address;
  }
}

// Addresses of up to 90 bytes stay whole. A longer one is cut to at most 90 bytes, moved back to
// the start of any character the cut would split, and ended with an ellipsis.
TEST(ShortenUrl, CutsOnACharacterBoundary) {
  const std::string ascii90(90, 'a');
  // Exactly 90 bytes is still within the limit, so no ellipsis is added.
  EXPECT_EQ(mail::shorten_url(ascii90), ascii90);
  const std::string ascii100(100, 'b');
  EXPECT_EQ(mail::shorten_url(ascii100), std::string(90, 'b') + "…");
  // Bytes 90 and 91 form "ж": the cut falls after byte 89.
  const std::string split = std::string(89, 'c') + "ж" + std::string(10, 'c');
  EXPECT_EQ(mail::shorten_url(split), std::string(89, 'c') + "…");
  // A three-byte character ending exactly at byte 90 stays whole.
  const std::string whole = std::string(87, 'd') + "€" + "tail";
  EXPECT_EQ(mail::shorten_url(whole), std::string(87, 'd') + "€" + "…");
  // An empty address stays empty.
  EXPECT_THAT(mail::shorten_url(""), IsEmpty());
}

// An address from a message or a server's redirect page goes into a progress line: it makes no line of its own and
// brings no terminal code.
TEST(ShortenUrl, ShowsControlCharactersAsEscapes) {
  // CR, LF, ESC and BEL become visible backslash escapes while the Cyrillic text passes through,
  // so the result stays one printable line.
  EXPECT_EQ(mail::shorten_url("https://h/a\r\nИТОГО\x1b[2J\x07"), "https://h/a\\r\\nИТОГО\\x1b[2J\\x07");
  // A byte that is not valid UTF-8 becomes the replacement character.
  EXPECT_EQ(mail::shorten_url("https://h/\xff"), "https://h/\uFFFD");
}

}  // namespace
