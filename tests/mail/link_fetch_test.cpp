// One link against a real HTTP server on loopback: files, HTML redirect pages, HTTP redirects, failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "mail/links.h"
#include "platform/mime.h"
#include "platform/tcp.h"
#include "support/bank_mail.h"
#include "support/fake_server.h"
#include "support/sandbox.h"
#include "support/statements.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using test_support::FakeServer;

// The sample statement converted to Windows-1251 bytes; the tests serve it and compare the saved
// file against these bytes.
const std::string STATEMENT = test_support::to_windows1251(test_support::sample_statement());
// The path the intake is expected to use under the output folder: a date folder, then a name built
// from bank and account, with the extension taken from the address.
const fs::path SAVED_NAME = fs::path("2024-02-01") / "Сбербанк_40702810938000012345.txt";

// Sets the status and the body with its Content-Type in one call.
void reply(httplib::Response& res, int status, std::string body, std::string content_type) {
  res.status = status;
  res.set_content(std::move(body), content_type);
}

// The client is built once per test, and outcome collects lines, paths and errors across every
// fetch that test makes.
class LinkFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client type has no empty state, so it goes into an optional and is emplaced only once
    // building succeeds; the ASSERT stops the test if building fails.
    auto client = mail::build_link_client();
    ASSERT_TRUE(client) << client.error();
    client_.emplace(std::move(*client));
  }

  // Handlers call this when a request arrives, after start() has fixed the server's port.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(web.port()) + path; }

  Result<std::vector<fs::path>> fetch(const std::string& path) {
    return mail::fetch_link(*client_, url(path), out.path(), std::nullopt, outcome);
  }

  // A page that redirects by script to `next`.
  void redirect_page(const std::string& path, const std::string& next) {
    // next is captured by value because the handler runs long after redirect_page returns.
    web.get(path, [this, next](const httplib::Request&, httplib::Response& res) {
      reply(res, 200, "<html><script>location.href=\"" + url(next) + "\";</script></html>", "text/html");
    });
  }

  void statement_file(const std::string& path) {
    web.get(path, [](const httplib::Request&, httplib::Response& res) {
      reply(res, 200, STATEMENT, "application/octet-stream");
    });
  }

  FakeServer web;
  test_support::TempDir out;
  std::optional<mail::LinkClient> client_;
  mail::MessageOutcome outcome;
};

// The stored file has the served bytes unchanged, the outcome gets one line naming bank and
// account, and the request carries the client's User-Agent header.
TEST_F(LinkFetch, DownloadsAStatementAndHandsItToTheIntake) {
  statement_file("/files/statement.txt");
  web.start();
  auto saved = fetch("/files/statement.txt");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_THAT(*saved, ElementsAre(out.path() / SAVED_NAME));
  EXPECT_EQ(test_support::read_text(out.path() / SAVED_NAME), STATEMENT) << "the bytes are stored unchanged";
  ASSERT_EQ(outcome.lines.size(), 1u);
  EXPECT_THAT(outcome.lines[0], StartsWith("  банк: Сбербанк | счёт: 40702810938000012345 | "));
  const auto requests = web.requests_to("/files/statement.txt");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("User-Agent"), "ledger-hauler/0.1");
}

// Each redirect page adds one "ведёт на" line, so three pages plus the line for the saved file
// give four lines.
TEST_F(LinkFetch, FollowsThreeRedirectPagesToTheFile) {
  redirect_page("/r1", "/r2");
  redirect_page("/r2", "/r3");
  redirect_page("/r3", "/statement.txt");
  statement_file("/statement.txt");
  web.start();
  auto saved = fetch("/r1");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->size(), 1u);
  ASSERT_EQ(outcome.lines.size(), 4u);
  EXPECT_EQ(outcome.lines[0], "  письмо-ссылка ведёт на " + url("/r2"));
  EXPECT_EQ(outcome.lines[1], "  письмо-ссылка ведёт на " + url("/r3"));
  EXPECT_EQ(outcome.lines[2], "  письмо-ссылка ведёт на " + url("/statement.txt"));
  EXPECT_THAT(outcome.lines[3], StartsWith("  банк: Сбербанк"));
}

// Three script redirects are allowed. The fourth target is still logged as a line, but it is never
// requested.
TEST_F(LinkFetch, AFourthRedirectPageIsTooMany) {
  redirect_page("/r1", "/r2");
  redirect_page("/r2", "/r3");
  redirect_page("/r3", "/r4");
  redirect_page("/r4", "/statement.txt");
  statement_file("/statement.txt");
  web.start();
  auto saved = fetch("/r1");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "слишком много перенаправлений");
  ASSERT_EQ(outcome.lines.size(), 4u);
  EXPECT_EQ(outcome.lines[3], "  письмо-ссылка ведёт на " + url("/statement.txt"));
  EXPECT_THAT(web.requests_to("/statement.txt"), IsEmpty());
}

// The page's only target is a relative URL in a meta refresh, which is not followed. The fetch
// succeeds with no saved files and one "не выписка" line.
TEST_F(LinkFetch, APageWithoutTargetIsNoStatement) {
  web.get("/page", [](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, R"(<meta http-equiv="refresh" content="0; URL=/relative/st.txt">)", "text/html; charset=utf-8");
  });
  web.start();
  auto saved = fetch("/page");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_THAT(*saved, IsEmpty());
  EXPECT_THAT(outcome.lines, ElementsAre("  ссылка не выписка: " + url("/page")));
}

// A body that begins with '<' is treated as a page even when it is served as octet-stream.
TEST_F(LinkFetch, ABodyStartingWithAnAngleBracketIsAPageWhateverItsType) {
  web.get("/x", [](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, "<p>Ваша выписка готовится</p>", "application/octet-stream");
  });
  web.start();
  auto saved = fetch("/x");
  ASSERT_TRUE(saved);
  EXPECT_THAT(outcome.lines, ElementsAre("  ссылка не выписка: " + url("/x")));
}

// The Content-Type alone does not make a page: the body begins with a letter, so it is saved as a
// file.
TEST_F(LinkFetch, HtmlInCapitalsWithALetterFirstIsAFile) {
  web.get("/st", [](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, STATEMENT, "text/HTML");
  });
  web.start();
  auto saved = fetch("/st");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->size(), 1u);
}

// A file that is no statement succeeds with an empty list, logs one line and leaves the output
// folder untouched.
TEST_F(LinkFetch, AFileThatHoldsNoStatementSavesNothing) {
  web.get("/report.pdf", [](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, "%PDF-1.7 not a statement", "application/pdf");
  });
  web.start();
  auto saved = fetch("/report.pdf");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_THAT(*saved, IsEmpty());
  EXPECT_THAT(outcome.lines, ElementsAre("  по ссылке не 1C-выписка: " + url("/report.pdf")));
  EXPECT_TRUE(fs::is_empty(out.path()));
}

// A status outside 200–299 becomes "HTTP <code> <reason>". For 599 the reason is the placeholder
// shown, and no outcome line is written.
TEST_F(LinkFetch, StatusOutsideTwoHundredsIsTheLinksError) {
  web.get("/missing", std::vector<test_support::Reply>{{404, "нет такой"}});
  web.get("/odd", std::vector<test_support::Reply>{{599, ""}});
  web.start();
  auto missing = fetch("/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "HTTP 404 Not Found");
  auto odd = fetch("/odd");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "HTTP 599 <unknown status code>");
  EXPECT_THAT(outcome.lines, IsEmpty());
}

// Nothing listens on loopback port 1, so the request fails before any reply and the error carries
// the request-failure prefix.
TEST_F(LinkFetch, ARequestThatCannotBeSentIsTheLinksError) {
  web.start();
  // Port 1 on loopback: nobody listens there.
  auto saved = mail::fetch_link(*client_, "http://127.0.0.1:1/st.txt", out.path(), std::nullopt, outcome);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error(), StartsWith("запрос не удался: "));
}

// The 302 is followed to /blob?id=7, but the saved name takes its .1c extension from the requested
// path's last segment.
TEST_F(LinkFetch, HttpRedirectsAreFollowedButNameTheFileByTheRequestedAddress) {
  web.get("/get/statement-7.1c", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", url("/blob?id=7"));
  });
  statement_file("/blob");
  web.start();
  auto saved = fetch("/get/statement-7.1c");
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ(saved->front().filename(), "Сбербанк_40702810938000012345.1c");
}

TEST_F(LinkFetch, OtherSchemesAreRefusedAsLinksAndAsRedirects) {
  // A message from anyone can name any address; a server must not lead the client to local files or elsewhere.
  const std::vector<std::string> targets = {"file:///etc/passwd", "ftp://127.0.0.1/statement.txt"};
  web.get(R"(/evil/(\d+))", [&targets](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", targets.at(std::stoul(req.matches[1])));
  });
  web.start();
  for (size_t i = 0; i < targets.size(); ++i) {
    auto redirected = fetch("/evil/" + std::to_string(i));
    ASSERT_FALSE(redirected) << targets[i];
    EXPECT_THAT(redirected.error(), StartsWith("запрос не удался: ")) << targets[i];
    auto direct = mail::fetch_link(*client_, targets[i], out.path(), std::nullopt, outcome);
    ASSERT_FALSE(direct) << targets[i];
    EXPECT_THAT(direct.error(), StartsWith("запрос не удался: ")) << targets[i];
  }
  EXPECT_TRUE(fs::is_empty(out.path()));
}

// The provider announces 1000 bytes, writes 22 and returns false, so 1000 − 22 = 978 bytes are
// missing. The client's own text is the error with no prefix. With status 404, the status is
// reported instead of the broken body.
TEST_F(LinkFetch, ABodyThatBreaksOffIsTheClientsTextAlone) {
  // The status and headers arrive, then the server hangs up after 22 of the 1000 bytes it announced.
  auto cut_short = [](int status) {
    return [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content_provider(1000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("1CClientBankExchange\r\n", 22);
        return false;
      });
    };
  };
  web.get("/cut", cut_short(200));
  web.get("/missing", cut_short(404));
  web.start();
  auto cut = fetch("/cut");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "transfer closed with 978 bytes remaining to read");
  auto missing = fetch("/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "HTTP 404 Not Found") << "a refused status is told whatever became of the body";
  EXPECT_TRUE(fs::is_empty(out.path()));
}

// A bare TCP listener on an ephemeral port stands in for a server that accepts, reads the request
// and closes without a status line.
TEST_F(LinkFetch, AServerThatHangsUpBeforeAnsweringIsAFailedRequest) {
  auto listener = platform::TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error();
  platform::Canceller cancel;
  std::thread server([&] {
    // Reads the request, then closes without a status line.
    auto conn = listener->accept(cancel);
    // Both the accept result and the connection it holds are checked; the read result is discarded
    // because only the close matters.
    if (conn && *conn) (void)(*conn)->read_once(4096, cancel);
  });
  auto saved = mail::fetch_link(*client_, "http://127.0.0.1:" + std::to_string(listener->port()) + "/st.txt",
                                out.path(), std::nullopt, outcome);
  // Cancelling releases the server thread if its accept or read is still blocked, and join happens
  // before any assertion can return early.
  cancel.cancel();
  server.join();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "запрос не удался: Empty reply from server");
}

// sent is atomic because the provider runs on the server's thread while the test reads the value
// afterwards.
TEST_F(LinkFetch, ABodyOverTheBoundStopsTheDownload) {
  // A server that streams without end: the download stops at 64 MiB instead of taking the process's memory.
  std::atomic<size_t> sent = 0;
  web.get("/endless", [&sent](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&sent](size_t, httplib::DataSink& sink) {
      // One 1 MiB block is built once and streamed repeatedly.
      static const std::string chunk(1 << 20, 'x');
      if (!sink.write(chunk.data(), chunk.size())) return false;
      sent += chunk.size();
      return sent < (size_t{1} << 32);  // a safety stop far above the bound
    });
  });
  web.start();
  auto saved = fetch("/endless");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "ответ больше 64 МиБ");
  // Staying under twice the 64 MiB bound shows that the client stopped reading instead of draining
  // the stream.
  EXPECT_LT(sent.load(), size_t{128} << 20) << "the rest is not read";
  EXPECT_TRUE(fs::is_empty(out.path()));
}

// Each /loop/n redirects to /loop/n+1 without end; the client stops after ten redirects, which
// makes eleven requests.
TEST_F(LinkFetch, MoreThanTenHttpRedirectsFail) {
  web.get(R"(/loop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", url("/loop/" + std::to_string(std::stoi(req.matches[1]) + 1)));
  });
  web.start();
  auto saved = fetch("/loop/0");
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error(), StartsWith("запрос не удался: "));
  EXPECT_EQ(web.requests().size(), 11u) << "the first request and ten redirects";
}

// The percent-encoded filename* parameter supplies the .1c extension. On /n/st.zip, the plain
// filename holds non-ASCII bytes, so the name falls back to the address and ends in .zip.
TEST_F(LinkFetch, TheNameComesFromContentDisposition) {
  web.get("/d", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename*=UTF-8''%D0%B2%D1%8B%D0%BF.1c");
    reply(res, 200, STATEMENT, "application/octet-stream");
  });
  // A header value that is not visible ASCII counts as missing: the name comes from the address.
  web.get("/n/st.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"выписка.1c\"");
    reply(res, 200, STATEMENT, "application/octet-stream");
  });
  web.start();
  auto named = fetch("/d");
  ASSERT_TRUE(named) << named.error();
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ(named->front().extension(), ".1c");
  auto from_address = fetch("/n/st.zip");
  ASSERT_TRUE(from_address) << from_address.error();
  ASSERT_EQ(from_address->size(), 1u);
  EXPECT_EQ(from_address->front().extension(), ".zip");
}

// A NUL in the name a server gives made the write fail on every run; it becomes '_' like other refused characters,
// as does a control character in the address's last segment.
TEST_F(LinkFetch, ANulInTheGivenNameIsReplaced) {
  web.get("/nul", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename*=utf-8''a.t%00t");
    reply(res, 200, STATEMENT, "application/octet-stream");
  });
  web.get(R"(/ctl/.*)", [](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, STATEMENT, "application/octet-stream");
  });
  web.start();
  for (const char* path : {"/nul", "/ctl/a.t%01t"}) {
    SCOPED_TRACE(path);
    auto saved = fetch(path);
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ(saved->front().extension(), ".t_t");
  }
}

// A plain file written at the date folder's path makes creating that folder fail, and that failure
// becomes the link's error.
TEST_F(LinkFetch, AnIntakeFailureIsTheLinksError) {
  statement_file("/statement.txt");
  web.start();
  // The date folder cannot be made: a file stands where it should go.
  test_support::write_text(out.path() / "2024-02-01", "not a folder");
  auto saved = fetch("/statement.txt");
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error(), StartsWith("не удалось создать папку "));
}

}  // namespace

namespace {

// The links of whole messages: order, caps, repeats, and how failures and successes end up in the outcome.
class FollowLinks : public LinkFetch {
 protected:
  // The catch-all covers paths such as /page/… and /statement…/… that have a further segment.
  // /statement.txt has none, so it needs its own route from statement_file.
  void SetUp() override {
    LinkFetch::SetUp();
    // Every path answers with a page that leads nowhere, unless a test routes it otherwise.
    web.get(R"(/(page|statement[^/]*)/(.*))", [](const httplib::Request&, httplib::Response& res) {
      reply(res, 200, "<html>nothing here</html>", "text/html");
    });
    web.start();
  }

  // Builds a raw message, parses it as MIME and follows its links into the shared outcome; a parse
  // failure stops the test.
  void follow(const test_support::Mail& mail) {
    auto message = platform::mime::parse(test_support::build_message(mail));
    ASSERT_TRUE(message) << message.error();
    mail::follow_links(*message, *client_, out.path(), std::nullopt, outcome);
  }

  // Lists request paths in arrival order; the list accumulates over every follow call in one test.
  std::vector<std::string> requested() const {
    std::vector<std::string> paths;
    for (const auto& r : web.requests()) paths.push_back(r.path);
    return paths;
  }

  // An anchor with a trailing blank, so that several can be joined in a row.
  std::string a(const std::string& path) const { return "<a href=\"" + url(path) + "\">ссылка</a> "; }
};

// The expected order puts statement-orders first, then statement, then the keyword-less pages in
// text order. Every target leads nowhere, so all four are tried and each adds one line.
TEST_F(FollowLinks, TriesTheLinksByKeywordPriorityThenInTextOrder) {
  follow({.html = a("/page/a") + a("/statement/x") + a("/page/b") + a("/statement-orders/y")});
  EXPECT_THAT(requested(), ElementsAre("/statement-orders/y", "/statement/x", "/page/a", "/page/b"));
  EXPECT_FALSE(outcome.error);
  EXPECT_THAT(outcome.paths, IsEmpty());
  EXPECT_EQ(outcome.lines.size(), 4u);
}

// Twelve keyword-less links are given, and only the first eight, in text order, are requested.
TEST_F(FollowLinks, AtMostEightLinksPerMessage) {
  std::string html;
  for (int i = 1; i <= 12; ++i) html += a("/page/" + std::to_string(i));
  follow({.html = html});
  EXPECT_THAT(requested(), ElementsAre("/page/1", "/page/2", "/page/3", "/page/4", "/page/5", "/page/6", "/page/7",
                                       "/page/8"));
}

TEST_F(FollowLinks, ALinkInBothTextsIsRequestedAgainOnlyWhenAnotherStandsBetween) {
  // A text-only message: its HTML rendering carries the same links.
  follow({.text = "Ссылка: " + url("/page/one")});
  EXPECT_THAT(requested(), ElementsAre("/page/one"));
  outcome = {};
  follow({.text = url("/page/a") + " и " + url("/page/b")});
  // The cumulative list shows /page/one once, while a and b appear twice each, because each stands
  // between the repeats of the other.
  EXPECT_THAT(requested(), ElementsAre("/page/one", "/page/a", "/page/b", "/page/a", "/page/b"));
}

// In the first message the saved file ends the search, so /gone is never requested, and the
// earlier attachment error survives. The second request list still begins with /statement.txt from
// the first message, because requests accumulate across follow calls.
TEST_F(FollowLinks, AFailedLinkSetsTheErrorAndTheNextLinkIsStillTried) {
  web.get("/gone", std::vector<test_support::Reply>{{410, ""}});
  statement_file("/statement.txt");
  outcome.error = "ошибка вложения";
  follow({.html = a("/statement.txt") + a("/gone")});
  // "statement" ranks before the keyword-less link, so the file comes first and ends the search.
  EXPECT_THAT(requested(), ElementsAre("/statement.txt"));
  EXPECT_EQ(outcome.paths.size(), 1u);
  EXPECT_EQ(outcome.error, "ошибка вложения") << "a saved link does not clear an earlier failure";

  outcome = {};
  statement_file("/files/st.txt");
  follow({.html = a("/gone") + a("/page/x") + a("/files/st.txt")});
  EXPECT_THAT(requested(), ElementsAre("/statement.txt", "/gone", "/page/x", "/files/st.txt"));
  EXPECT_EQ(outcome.error, "HTTP 410 Gone") << "the message still counts as failed";
  EXPECT_EQ(outcome.paths.size(), 1u);
}

// Each failed link overwrites outcome.error. A page that leads nowhere leaves the error alone, as
// the third case shows.
TEST_F(FollowLinks, TheLatestFailedLinkReplacesAnEarlierError) {
  web.get("/gone", std::vector<test_support::Reply>{{410, ""}});
  web.get("/missing", std::vector<test_support::Reply>{{404, ""}});
  const struct {
    std::optional<std::string> before;  // left by the attachments
    std::string html;
    std::string error;
  } cases[] = {
      {"ошибка вложения", a("/gone"), "HTTP 410 Gone"},
      {std::nullopt, a("/gone") + a("/missing"), "HTTP 404 Not Found"},
      {std::nullopt, a("/gone") + a("/page/x"), "HTTP 410 Gone"},  // a page that leads nowhere is no failure
  };
  for (const auto& c : cases) {
    outcome = {};
    outcome.error = c.before;
    follow({.html = c.html});
    EXPECT_EQ(outcome.error, c.error) << c.html;
  }
}

// An image source, an unsubscribe link, a tracking link and a link to an outside host are all
// skipped without a request or an outcome line.
TEST_F(FollowLinks, JunkIsNeverRequested) {
  follow({.html = "<img src=\"" + url("/page/logo.png") + "\"> " + a("/page/unsubscribe") +
                  a("/page/tracking?id=1") + "<a href=\"https://vk.com/bank\">VK</a>"});
  EXPECT_THAT(requested(), IsEmpty());
  EXPECT_THAT(outcome.lines, IsEmpty());
}

}  // namespace
