#pragma once
// A statement link whose server holds each request until the test lets it go: a collection run that follows it
// stays in the middle of its work, holding what it holds, for as long as the test needs, with no clock involved.
//
//   test_support::HeldLink link(statement);
//   dovecot.add_message(build_message(Mail{.html = "<a href=\"" + link.url() + "\">выписка</a>"}));
//   link.start([&] { ... a run ... });
//   ASSERT_TRUE(link.wait_until_held());
//   ... the run is inside its work ...
//   link.finish();

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support/fake_server.h"

namespace test_support {

class HeldLink {
 public:
  // Serves `body` as windows-1251 text once released.
  explicit HeldLink(std::string body);
  // Finishes, then stops the server.
  ~HeldLink();
  HeldLink(const HeldLink&) = delete;
  HeldLink& operator=(const HeldLink&) = delete;

  std::string url() const;
  // Waits until a request is held; false when none comes within a minute.
  bool wait_until_held();
  // Runs `work` (a run that follows the link) on a thread of its own.
  void start(std::function<void()> work);
  // Lets every held request and every later one through, and waits until the work has ended.
  void finish();
  // The requests that came so far.
  size_t requests() const;

 private:
  std::string body_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t held_ = 0;
  bool released_ = false;
  std::thread worker_;
  FakeServer web_;  // last: stopped before the rest goes
};

}  // namespace test_support
