/*
 * Serves a fake HTTP route that blocks each request on a condition variable until finish() sets
 * released_. held_ counts the requests that have blocked, so wait_until_held() can wake. finish()
 * then joins the worker that start() launched.
 */
#include "support/held_link.h"

#include <fmt/format.h>

#include <chrono>

namespace test_support {

HeldLink::HeldLink(std::string body) : body_(std::move(body)) {
  web_.get("/held", [this](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    // Waiting releases mutex_, so later requests and finish() can take it while this request is
    // held.
    changed_.wait(lock, [this] { return released_; });
    res.set_content(body_, "text/plain; charset=windows-1251");
  });
  web_.start();
}

HeldLink::~HeldLink() { finish(); }

std::string HeldLink::url() const { return fmt::format("http://127.0.0.1:{}/held", web_.port()); }

bool HeldLink::wait_until_held() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::minutes(1), [this] { return held_ > 0; });
}

void HeldLink::start(std::function<void()> work) { worker_ = std::thread(std::move(work)); }

void HeldLink::finish() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

size_t HeldLink::requests() const { return web_.requests_to("/held").size(); }

}  // namespace test_support
