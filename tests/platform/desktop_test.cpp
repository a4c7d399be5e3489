// Opening an address in the browser: xdg-open with the address as its one argument, only for web addresses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/desktop.h"
#include "support/browser_stub.h"
#include "support/scoped_env.h"

namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using Calls = std::vector<std::vector<std::string>>;

TEST(OpenUrl, AWebAddressGoesToXdgOpenAsOneArgumentUntouchedByAShell) {
  for (const std::string url : {"https://sbi.sberbank.ru:9443/ic/sso?client_id=1&state=a b;$(touch x)'\"`",
                                "HTTP://localhost:8080/device", "http://x"}) {
    test_support::BrowserStub browser;
    auto opened = platform::open_url(url);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(browser.wait_for_calls(1), Calls{{url}});
  }
}

TEST(OpenUrl, AnyOtherSchemeIsRefusedAndNothingIsStarted) {
  test_support::BrowserStub browser;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "mailto:a@b.ru", "", "http:/x", "https:",
                          " https://x", "-https://x", "ftp://example.com/f"}) {
    auto opened = platform::open_url(url);
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error(), "открываются только адреса http:// и https://");
  }
  // Only the call after them reaches the desktop.
  ASSERT_TRUE(platform::open_url("https://ok"));
  EXPECT_EQ(browser.wait_for_calls(1), Calls{{"https://ok"}});
}

TEST(OpenUrl, WithoutXdgOpenTheErrorSaysSo) {
  test_support::TempDir empty;
  test_support::ScopedEnv env;
  env.set("PATH", empty.path().string());
  auto opened = platform::open_url("https://example.com/");
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error(), StartsWith("не удалось запустить xdg-open: "));
}

}  // namespace
