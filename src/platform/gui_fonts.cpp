#include "platform/gui_fonts.h"

#include <fontconfig/fontconfig.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <memory>
#include <system_error>

namespace platform {

namespace {

struct KnownFont {
  std::string_view family;
  std::string_view debian_path;
};

constexpr std::array KNOWN_FONTS = {
    KnownFont{"DejaVu Sans", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
    KnownFont{"DejaVu Sans Mono", "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"},
    KnownFont{"Symbola", "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf"},
    KnownFont{"Noto Sans Symbols2", "/usr/share/fonts/truetype/noto/NotoSansSymbols2-Regular.ttf"},
};

// Text: Latin with its first extension, Cyrillic, punctuation, currency (₽), letter-like signs (№), arrows,
// mathematical operators, technical signs (⏰ ⏳ ⏸), boxes and shapes, miscellaneous symbols and dingbats (⚙ ✔ ➕),
// and the replacement character.
constexpr ImWchar TEXT_RANGES[] = {
    0x0020, 0x017F, 0x0400, 0x052F, 0x2000, 0x206F, 0x20A0, 0x20CF, 0x2100, 0x23FF,
    0x2500, 0x27BF, 0x2900, 0x2BFF, 0xFFFD, 0xFFFD, 0,
};
// Symbols and emoji taken from the merged fonts where the text font has none: the same blocks plus pictographs
// (🏠 📄 📬 …), transport and map signs (🚪) and the coloured circles and squares (🟢 🟡).
constexpr ImWchar SYMBOL_RANGES[] = {
    0x2000, 0x206F, 0x20A0, 0x20CF, 0x2100, 0x23FF, 0x2500, 0x27BF, 0x2900, 0x2BFF,
    0x1F300, 0x1F5FF, 0x1F600, 0x1F64F, 0x1F680, 0x1F6FF, 0x1F780, 0x1F7FF, 0x1F900, 0x1F9FF, 0,
};

struct FcPatternFree {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
using FcPatternPtr = std::unique_ptr<FcPattern, FcPatternFree>;

std::optional<std::filesystem::path> fontconfig_file(std::string_view family) {
  const std::string name(family);
  FcPatternPtr pattern(FcNameParse(reinterpret_cast<const FcChar8*>(name.c_str())));
  if (!pattern) return std::nullopt;
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  FcPatternPtr match(FcFontMatch(nullptr, pattern.get(), &result));
  if (!match) return std::nullopt;
  FcChar8* found_family = nullptr;
  FcChar8* file = nullptr;
  // fontconfig always answers with its best match: only a font of the asked family is the font asked for.
  if (FcPatternGetString(match.get(), FC_FAMILY, 0, &found_family) != FcResultMatch ||
      name != reinterpret_cast<const char*>(found_family)) {
    return std::nullopt;
  }
  if (FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch) return std::nullopt;
  return std::filesystem::path(reinterpret_cast<const char*>(file));
}

// Adds one font, or merges it into the last one; false when its family is not installed.
bool add_font(ImFontAtlas& atlas, std::string_view family, float size, const ImWchar* ranges, bool merge,
              std::vector<std::string>& missing) {
  const std::optional<std::filesystem::path> file = font_file(family);
  if (!file) {
    missing.emplace_back(family);
    return false;
  }
  ImFontConfig config;
  config.MergeMode = merge;
  return atlas.AddFontFromFileTTF(file->c_str(), size, &config, ranges) != nullptr;
}

}  // namespace

std::optional<std::filesystem::path> font_file(std::string_view family) {
  for (const KnownFont& known : KNOWN_FONTS) {
    std::error_code error;
    if (known.family == family && std::filesystem::is_regular_file(known.debian_path, error)) {
      return std::filesystem::path(known.debian_path);
    }
  }
  return fontconfig_file(family);
}

std::vector<std::string> build_font_atlas(ImFontAtlas& atlas, float scale) {
  std::vector<std::string> missing;
  struct Face {
    std::string_view family;
    float size;
  };
  // In FontSlot order.
  const std::array faces = {Face{"DejaVu Sans", TEXT_FONT_SIZE}, Face{"DejaVu Sans", HEADING_FONT_SIZE},
                            Face{"DejaVu Sans Mono", MONO_FONT_SIZE}};
  for (const Face& face : faces) {
    const float size = face.size * scale;
    if (!add_font(atlas, face.family, size, TEXT_RANGES, false, missing)) {
      ImFontConfig config;
      config.SizePixels = size;
      atlas.AddFontDefault(&config);
    }
    add_font(atlas, "Symbola", size, SYMBOL_RANGES, true, missing);
    add_font(atlas, "Noto Sans Symbols2", size, SYMBOL_RANGES, true, missing);
  }
  atlas.Build();
  // Each family is named once, however many of the three fonts wanted it.
  std::vector<std::string> unique;
  for (std::string& family : missing) {
    if (std::find(unique.begin(), unique.end(), family) == unique.end()) unique.push_back(std::move(family));
  }
  return unique;
}

ImFont* font(FontSlot slot) {
  const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  const int index = static_cast<int>(slot);
  return index < atlas.Fonts.Size ? atlas.Fonts[index] : ImGui::GetFont();
}

bool font_has_glyph(const ImFont& font, char32_t code_point) {
  return font.FindGlyphNoFallback(static_cast<ImWchar>(code_point)) != nullptr;
}

}  // namespace platform
