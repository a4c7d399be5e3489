#pragma once
// Job messages as readable lines, so that a test can compare a job's whole output with one expected list.

#include <string>
#include <vector>

#include "bank/jobs.h"

namespace test_support {

// "OpenUrl: <url>", "AuthOk: <access token>", "TaskCreated: <n>", "FileSaved: <path>", "ItemError: <item> | <error>",
// "Skipped: <text>", "LoginDone: <access token> <title>", "Finished: <downloaded>/<skipped>/<errors> [<paths>]",
// "Progress: <text>", "Failed: <text>".
std::string describe(const sber::JobMsg& msg);

// Every message until the channel closes, described.
std::vector<std::string> drain(sber::JobReceiver& rx);

}  // namespace test_support
