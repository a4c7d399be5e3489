#pragma once
// The window's fonts: DejaVu Sans for text (Latin and Cyrillic), DejaVu Sans Mono for monospace lines, each merged
// with Symbola and Noto Sans Symbols 2 for the emoji and symbols of the labels (Noto Sans Symbols 2 is the packaged
// outline font with the coloured circles 🟢 and 🟡). The atlas is built once, on the thread that owns the GUI.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ImFontAtlas;
struct ImFont;

namespace platform {

// The index of each font in the atlas's font list: the first one is the toolkit's default.
enum class FontSlot : int { Text = 0, Heading = 1, Mono = 2 };

// Pixel sizes at scale 1.
inline constexpr float TEXT_FONT_SIZE = 15.0f;
inline constexpr float HEADING_FONT_SIZE = 20.0f;
inline constexpr float MONO_FONT_SIZE = 14.0f;

// The font file of a family: its usual Debian path when it is there, else what fontconfig finds for the family
// (only a file whose family really is that one). Nothing when the family is not installed.
std::optional<std::filesystem::path> font_file(std::string_view family);

// Fills an empty atlas with the three fonts of FontSlot at `scale` and builds it. Families that are not installed
// are left out and named in the result; without DejaVu Sans the toolkit's built-in font stands in for text.
std::vector<std::string> build_font_atlas(ImFontAtlas& atlas, float scale);

// The font of a slot, or the default font when the atlas holds fewer fonts.
ImFont* font(FontSlot slot);

// True when `font` (with the fonts merged into it) has a glyph for the code point.
bool font_has_glyph(const ImFont& font, char32_t code_point);

}  // namespace platform
