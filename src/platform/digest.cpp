#include "platform/digest.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

#include <array>
#include <new>
#include <span>

namespace platform {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int size = 0;
  // A digest of bytes in memory fails only for want of memory.
  if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &size, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  return fmt::format("{:02x}", fmt::join(std::span(md.data(), size), ""));
}

}  // namespace platform
