#pragma once
// A bare TCP client for tests that play a peer byte by byte (a browser hitting the redirect listener).

#include <cstdint>
#include <string>
#include <string_view>

namespace test_support {

// A port that was free a moment ago on 127.0.0.1 (the bind is tried a few times); 0 when none could be had.
uint16_t free_loopback_port();

// Connects to 127.0.0.1:<port> (retrying for a few seconds while nothing listens yet), sends `request`, and
// returns everything the peer sends until it closes. Empty when no connection could be made.
std::string tcp_exchange(uint16_t port, std::string_view request);

}  // namespace test_support
