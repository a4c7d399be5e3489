// Every character the window can show has a glyph in the loaded fonts: the texts drawn on every tab, and every text
// written in the program's sources (labels, statuses and error texts that reach the window).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/window.h"
#include "platform/gui_fonts.h"
#include "platform/text.h"
#include "support/sandbox.h"
#include "support/ui_harness.h"

namespace {

namespace fs = std::filesystem;

// The code points of a UTF-8 text; a malformed sequence ends the text.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> points;
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const int length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > text.size()) break;
    char32_t point = length == 1 ? byte : byte & (0x7F >> length);
    for (int k = 1; k < length; ++k) point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    points.push_back(point);
    i += length;
  }
  return points;
}

// The string literals of a C++ source (escapes kept as written; they are ASCII).
std::vector<std::string> literals_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  static const std::regex literal(R"re("((?:[^"\\\n]|\\.)*)")re");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), literal); it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}

// Which code points of `texts` some font lacks, each with one text that holds it.
std::map<char32_t, std::string> missing_glyphs(const std::vector<std::string>& texts) {
  const ImFontAtlas& atlas = test_support::shared_font_atlas();
  std::map<char32_t, std::string> missing;
  for (const std::string& text : texts) {
    for (char32_t point : code_points(text)) {
      if (point < 0x20 || point == 0x7F) continue;  // line ends and tabs are layout, not glyphs
      for (const ImFont* font : atlas.Fonts) {
        if (!platform::font_has_glyph(*font, point)) missing.emplace(point, text);
      }
    }
  }
  return missing;
}

std::string report(const std::map<char32_t, std::string>& missing) {
  std::string lines;
  for (const auto& [point, text] : missing) {
    lines += "\n  U+" + (std::stringstream() << std::hex << std::uppercase << static_cast<unsigned>(point)).str() +
             " in \"" + text + "\"";
  }
  return lines;
}

TEST(WindowFonts, EveryTextDrawnOnEveryTabHasItsGlyphs) {
  test_support::SecretsSandbox sandbox;
  app::App app = app::App::create(sandbox.folder.path());
  test_support::UiHarness window([&](platform::Frame& frame) { app.update(frame); });
  std::vector<std::string> texts;
  for (size_t tab = 0; tab < app::TAB_LABELS.size(); ++tab) {
    app.tab = static_cast<app::Tab>(tab);
    const std::vector<std::string> drawn = window.frames(2).texts();
    texts.insert(texts.end(), drawn.begin(), drawn.end());
  }
  ASSERT_FALSE(texts.empty());
  const std::map<char32_t, std::string> missing = missing_glyphs(texts);
  EXPECT_TRUE(missing.empty()) << report(missing);
}

// Every string literal of the program's sources.
std::vector<std::string> source_texts() {
  std::vector<std::string> texts;
  for (const auto& entry : fs::recursive_directory_iterator(LEDGER_SOURCE_DIR "/src")) {
    const fs::path& path = entry.path();
    if (path.extension() != ".cpp" && path.extension() != ".h") continue;
    const std::vector<std::string> found = literals_of(path);
    texts.insert(texts.end(), found.begin(), found.end());
  }
  return texts;
}

TEST(WindowFonts, EveryTextOfTheSourcesHasItsGlyphs) {
  const std::vector<std::string> texts = source_texts();
  ASSERT_GT(texts.size(), 500u);
  const std::map<char32_t, std::string> missing = missing_glyphs(texts);
  EXPECT_TRUE(missing.empty()) << report(missing);
}

// Every line of the window is made one line, which shows a hidden character as an escape: the program's own texts
// hold none, so they show as they are written.
TEST(WindowFonts, NoTextOfTheSourcesHoldsAHiddenCharacter) {
  for (const std::string& text : source_texts()) {
    for (char32_t point : code_points(text)) EXPECT_FALSE(platform::is_hidden_char(point)) << text;
  }
}

}  // namespace
