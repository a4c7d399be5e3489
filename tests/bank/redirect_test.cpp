// The redirect side of the browser login: the port of the redirect address, query parameters, the pasted address,
// and the loopback listener with a test playing the browser.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/tcp.h"
#include "platform/thread.h"
#include "bank/login.h"
#include "support/loopback_client.h"

namespace {

using test_support::free_loopback_port;
using test_support::tcp_exchange;

// The port is the digits after the last ':' up to '/' or the end, with at most one leading '+'.
// Signs, spaces, letters or values above 65535 fall back to 28016. Text with no colon at all is
// read whole, as "8080" shows.
TEST(RedirectPort, ReadsThePortAfterTheLastColon) {
  struct Case {
    const char* uri;
    uint16_t port;
  } cases[] = {
      {"http://127.0.0.1:8080/callback", 8080},
      {"https://localhost:28016", 28016},
      {"https://localhost/callback", 28016},  // no port: the text after the scheme's colon starts with '/'
      {"https://localhost:70000/cb", 28016},
      {"https://localhost:65535", 65535},
      {"localhost:+9000/x", 9000},
      {"localhost:-9000", 28016},
      {"localhost:++9000", 28016},
      {"localhost:90a0", 28016},
      {"localhost: 9000", 28016},
      {"8080", 8080},
      {"", 28016},
  };
  for (const auto& c : cases) EXPECT_EQ(sber::redirect_port(c.uri), c.port) << c.uri;
}

// After the first '?', the query is split on '&', and keys match case-sensitively. The first '='
// splits key from value. Values are percent-decoded but '+' stays '+'. A decoding that is not
// valid UTF-8 gives back the raw text instead.
TEST(QueryParam, FollowsTheSplittingRules) {
  struct Case {
    const char* address;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"http://h/cb?code=abc&state=s1", "code", "abc"},
      {"http://h/cb?code=abc&state=s1", "state", "s1"},
      {"http://h/cb?Code=abc", "code", std::nullopt},          // letter case counts
      {"http://h/cb?code&code=2", "code", "2"},                // a piece without '=' is skipped
      {"http://h/cb?code=1&code=2", "code", "1"},              // the first piece wins
      {"http://h/cb?code=", "code", ""},
      {"http://h/cb?code=a=b", "code", "a=b"},
      {"http://h/cb?code=x#frag", "code", "x#frag"},           // the fragment stays in the value
      {"http://h/cb?a=1?code=2", "code", std::nullopt},        // the query ends at the next '?'
      {"http://h/cb?code=a%20b+c", "code", "a b+c"},           // '+' stays '+'
      {"http://h/cb?code=%D0%BA%D0%BE%D0%B4", "code", "код"},
      {"http://h/cb?code=%FF%41", "code", "%FF%41"},           // not UTF-8 once decoded: taken as written
      {"code=abc", "code", std::nullopt},                      // no '?'
      {"?code=abc", "code", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(sber::query_param(c.address, c.key), c.value) << c.address;
}

const std::string kState = "st-1";  // of the login page that was opened

// Surrounding white space is trimmed before reading. An error parameter wins over a code even when
// the state matches, and error_description is appended after a space, so an absent one leaves a
// trailing space. An empty code counts as missing.
TEST(PastedAddress, GivesTheCodeOnlyWithTheOpenedState) {
  struct Case {
    std::string pasted;
    std::string expected_state;
    bool ok;
    std::string text;  // the code, or the error
  } cases[] = {
      {"  https://localhost:28016/?code=C1&state=st-1 \n", kState, true, "C1"},
      {"https://localhost:28016/?code=C%2F1&state=st-1", kState, true, "C/1"},
      {"", kState, false, "вставьте адрес из браузера"},
      {" \t ", kState, false, "вставьте адрес из браузера"},
      {"https://localhost/?error=access_denied&error_description=nope", kState, false,
       "банк вернул ошибку: access_denied nope"},
      {"https://localhost/?error=access_denied&code=C1&state=st-1", kState, false, "банк вернул ошибку: access_denied "},
      {"https://localhost/?code=&state=st-1", kState, false, "в адресе нет параметра code"},
      {"code=C1&state=st-1", kState, false, "в адресе нет параметра code"},
  };
  // has_value is asserted first, since comparing the wrong side of the result would read a member
  // it does not hold.
  for (const auto& c : cases) {
    auto got = sber::code_from_redirect_address(c.pasted, c.expected_state);
    ASSERT_EQ(got.has_value(), c.ok) << c.pasted;
    EXPECT_EQ(c.ok ? *got : got.error(), c.text) << c.pasted;
  }
}

// The state must equal the opened one exactly. An empty expected state means no login was opened,
// and it refuses every paste, even one whose state parameter is also empty.
TEST(PastedAddress, RefusesAMissingOrDifferentStateAndAPasteWithoutALogin) {
  const std::string no_login;
  struct Case {
    std::string pasted;
    std::string expected_state;
  } cases[] = {
      {"https://localhost/?code=C1", kState},
      {"https://localhost/?code=C1&state=other", kState},
      {"https://localhost/?code=C1&state=", kState},
      {"https://localhost/?code=C1&state=st-1", no_login},
      {"https://localhost/?code=C1&state=", no_login},
      {"https://localhost/?code=C1", no_login},
  };
  for (const auto& c : cases) {
    auto got = sber::code_from_redirect_address(c.pasted, c.expected_state);
    ASSERT_FALSE(got.has_value()) << c.pasted;
    EXPECT_TRUE(got.error().starts_with("в адресе неверный параметр state")) << got.error();
  }
}

TEST(RedirectReply, IsTheFixedPage) {
  // The page length must equal the Content-Length written in the reply, so changing the page means
  // changing both numbers.
  EXPECT_EQ(sber::REDIRECT_PAGE.size(), 222u);
  EXPECT_EQ(sber::redirect_reply(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 222\r\nConnection: "
            "close\r\n\r\n" +
                std::string(sber::REDIRECT_PAGE));
}

// Runs a wait on a fresh port, sends `request` as the browser would, and gives the browser's reply and the result.
struct BrowserVisit {
  std::string reply;
  Result<std::string> result;
};

// The wait runs on its own thread because it blocks until a connection arrives. tcp_exchange
// connects as the browser and returns what the listener wrote back, and get() then collects the
// wait's result.
BrowserVisit visit(std::string_view request, const std::string& expected_state = "st-1") {
  uint16_t port = free_loopback_port();
  auto wait = std::async(std::launch::async, [=] { return sber::wait_for_code(port, expected_state); });
  std::string reply = tcp_exchange(port, request);
  return {reply, wait.get()};
}

// Whatever the first request holds, the browser gets the same fixed page. An error wins over a
// code, and an empty code, a path with no query or a bare "GET" all count as a missing code. A
// code that decodes to invalid UTF-8 is returned as written.
TEST(RedirectListener, DecidesFromTheFirstRequestAndAlwaysAnswersTheFixedPage) {
  struct Case {
    std::string request;
    bool ok;
    std::string text;
  } cases[] = {
      {"GET /?code=C1&state=st-1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true, "C1"},
      {"GET /cb?state=st-1&code=%D0%BA%2B1 HTTP/1.1\r\n\r\n", true, "к+1"},
      {"GET /cb?code=%C3%28&state=st-1 HTTP/1.1\r\n\r\n", true, "%C3%28"},
      {"GET /?error=access_denied&code=C1&state=st-1 HTTP/1.1\r\n\r\n", false, "банк вернул ошибку: access_denied"},
      {"GET /?error= HTTP/1.1\r\n\r\n", false, "банк вернул ошибку: "},
      {"GET /?code=&state=st-1 HTTP/1.1\r\n\r\n", false, "в redirect не было параметра code"},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", false, "в redirect не было параметра code"},
      {"GET\r\n\r\n", false, "в redirect не было параметра code"},
      // A browser sent to an https redirect address opens with a TLS handshake.
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x8a\x1f \xc0\x2b\x00\n\xff", 18), false,
       "в redirect не было параметра code"},
  };
  for (const auto& c : cases) {
    auto v = visit(c.request);
    EXPECT_EQ(v.reply, sber::redirect_reply()) << c.request;
    ASSERT_EQ(v.result.has_value(), c.ok) << c.request;
    EXPECT_EQ(c.ok ? *v.result : v.result.error(), c.text) << c.request;
  }
}

// Each bad state gives the wrong-state text, yet the browser is still sent the fixed page.
TEST(RedirectListener, RefusesACodeWithAMissingOrDifferentState) {
  for (std::string request : {"GET /?code=C1&state=other HTTP/1.1\r\n\r\n", "GET /?code=C1 HTTP/1.1\r\n\r\n",
                              "GET /?code=C1&state= HTTP/1.1\r\n\r\n"}) {
    auto v = visit(request);
    EXPECT_EQ(v.reply, sber::redirect_reply());
    ASSERT_FALSE(v.result.has_value()) << request;
    EXPECT_TRUE(v.result.error().starts_with("в redirect неверный параметр state")) << v.result.error();
  }
}

// With the port held by `holder`, the bind fails without waiting. The error carries the system's
// reason in parentheses and the advice that the port must match redirect_uri.
TEST(RedirectListener, ABusyPortFailsAtOnceWithTheBindText) {
  auto holder = platform::TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(holder.has_value());
  uint16_t port = holder->port();
  auto got = sber::wait_for_code(port, "st-1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "не удалось слушать порт " + std::to_string(port) +
                             " (Address already in use). Порт должен совпадать с redirect_uri и быть свободным.");
}

// The wait reads a clock the test can move. Advancing it by REDIRECT_WAIT plus a second on each
// loop passes the deadline whenever the wait happened to set it, without sleeping five real
// minutes.
TEST(RedirectListener, TimesOutAfterFiveMinutesAndFreesThePort) {
  uint16_t port = free_loopback_port();
  auto wait = std::async(std::launch::async, [=] { return sber::wait_for_code(port, "st-1"); });
  // Move the clock past any deadline the wait may have set, until it notices.
  while (wait.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
    platform::advance_clock_for_tests(sber::REDIRECT_WAIT + std::chrono::seconds(1));
  auto got = wait.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "тайм-аут ожидания авторизации (5 мин). Повторите попытку.");
  // Binding the same port at once shows the listener closed its socket before returning.
  EXPECT_TRUE(platform::TcpListener::bind("127.0.0.1", port).has_value()) << "the port must be free at once";
}

// The third argument is called once the listener has accepted its one connection. The test waits
// on it so the clock moves only while the listener is reading from the silent client, which shows
// the read itself obeys the deadline.
TEST(RedirectListener, ABrowserThatConnectsButNeverSpeaksDoesNotHoldThePortPastTheDeadline) {
  uint16_t port = free_loopback_port();
  std::promise<void> taken;
  auto wait = std::async(std::launch::async, [&] {
    return sber::wait_for_code(port, "st-1", [&taken] { taken.set_value(); });
  });
  // Connect and stay silent; the clock moves only once the listener has taken its one connection.
  std::thread silent([port] { tcp_exchange(port, ""); });
  taken.get_future().wait();
  while (wait.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
    platform::advance_clock_for_tests(sber::REDIRECT_WAIT + std::chrono::seconds(1));
  EXPECT_EQ(wait.get().error(), "тайм-аут ожидания авторизации (5 мин). Повторите попытку.");
  silent.join();
  EXPECT_TRUE(platform::TcpListener::bind("127.0.0.1", port).has_value());
}

// Stop is tried at once and again after 100 ms, to cover a stop both before and during the wait.
// The port must already be free when stop() returns, before the result is read.
TEST(RedirectListener, AStopFromTheStarterEndsTheWaitAndFreesThePortAtOnce) {
  for (auto pause : {std::chrono::milliseconds(0), std::chrono::milliseconds(100)}) {
    uint16_t port = free_loopback_port();
    auto stop = std::make_shared<sber::ListenerStop>();
    auto wait = std::async(std::launch::async, [=] { return sber::wait_for_code(port, "st-1", {}, stop); });
    std::this_thread::sleep_for(pause);
    stop->stop();
    EXPECT_TRUE(platform::TcpListener::bind("127.0.0.1", port).has_value()) << "free when stop returns";
    auto got = wait.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "вход прерван");
  }
}

}  // namespace
