#pragma once
// What a statement download reports while it runs, for whoever started it: the bank's task number once the order
// is taken, and status lines for the user. The API clients know only this, not the job messages.

#include <cstdint>
#include <functional>
#include <string>

namespace sber {

struct DownloadProgress {
  std::function<void(uint64_t task_id)> task_created;
  std::function<void(std::string line)> line;
};

}  // namespace sber
