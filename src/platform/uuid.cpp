#include "platform/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "platform/files.h"

namespace platform {

namespace {

void fill_random(std::array<uint8_t, 16>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a random source there is no safe login state to make; this is a broken system, not bad input.
      throw std::runtime_error("не удалось получить случайные байты: " + os_error_text(errno));
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string random_uuid_v4() {
  std::array<uint8_t, 16> b{};
  fill_random(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0xF];
  }
  return out;
}

}  // namespace platform
