#pragma once
// A path as a text for the user: its UTF-8 bytes.

#include <filesystem>
#include <string>

namespace platform {

inline std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace platform
