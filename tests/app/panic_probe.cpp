// A small program that fails on purpose, so that the app tests can watch the panic hook in a process of its own
// (with its own program folder) instead of in the test process.
//
//   panic_probe worker       two worker threads throw; the main thread carries on, logs and ends with 0
//   panic_probe terminate    the main thread throws and nothing catches it
//   panic_probe first-frame  the first-frame line, asked for three times

#include <stdexcept>
#include <string_view>

#include "app/startup_log.h"
#include "platform/channel.h"
#include "platform/thread.h"

namespace {

// Waits until every worker holding a sender has ended.
void run_failing_workers() {
  auto [done, finished] = platform::channel<int>();
  platform::spawn_detached([done] { throw std::runtime_error("сбой в рабочем потоке 1"); });
  platform::spawn_detached([done = std::move(done)] { throw std::runtime_error("сбой в рабочем потоке 2"); });
  while (finished.recv()) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  app::install_panic_hook();
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "worker") {
    run_failing_workers();
    app::startup_log("главный поток работает дальше");
    return 0;
  }
  if (mode == "terminate") {
    throw std::runtime_error("сбой в главном потоке");
  }
  if (mode == "first-frame") {
    for (int frame = 0; frame < 3; ++frame) app::log_first_frame_once();
    return 0;
  }
  return 64;
}
