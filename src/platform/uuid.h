#pragma once
// Random UUIDs (version 4) from the operating system's random source.

#include <string>

namespace platform {

// The standard 36-character hyphenated lower-case form, e.g. "0f8c2b1e-3d4a-4c5b-9e6f-7a8b9c0d1e2f".
std::string random_uuid_v4();

}  // namespace platform
