#pragma once
// One planned statement request of a batch download. The window and the command-line mode build the plan; the
// direct and broker download threads work through it. Kept apart from the rest of app so that the bank side can
// take a plan without knowing the window.

#include <cstddef>
#include <string>

#include "store/bank_settings.h"

namespace app {

struct DownloadTask {
  std::string account;        // account number
  std::string date;           // YYYY-MM-DD
  size_t profile_index = 0;   // index into sber::Settings::profiles (the copy the download thread got)
  sber::ProfileKey profile;   // that profile's identity, set when the window starts the batch: the last export
                              // goes to it, wherever the list has moved it meanwhile
};

}  // namespace app
