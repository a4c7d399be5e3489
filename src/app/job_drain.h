#pragma once
// Draining a job's channel on the window thread without blocking.

#include <optional>
#include <string_view>
#include <vector>

#include "platform/channel.h"

namespace app {

// The text of a job whose worker went away without its final message (it died).
inline constexpr std::string_view JOB_VANISHED = "задание прервалось без ответа";

// Appends every waiting message to `out`, in arrival order. True when the sending side is gone as well, so that
// nothing more will ever come.
template <class T>
bool drain_waiting(platform::Receiver<T>& rx, std::vector<T>& out) {
  for (;;) {
    std::optional<T> msg;
    switch (rx.try_recv(msg)) {
      case platform::RecvStatus::Value:
        out.push_back(std::move(*msg));
        break;
      case platform::RecvStatus::Empty:
        return false;
      case platform::RecvStatus::Closed:
        return true;
    }
  }
}

}  // namespace app
