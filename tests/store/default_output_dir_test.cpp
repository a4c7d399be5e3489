/*
 * Checks how the statements folder is chosen: a setting trimmed of Unicode white space, if empty,
 * gives the program folder's выписки subfolder, if relative, is joined to the program folder, and
 * if absolute is taken as it is. default_output_dir reads mail_config.json on each call and falls
 * back to the default when it is missing or damaged.
 */
#include <gtest/gtest.h>

#include "store/program_dir.h"
#include "store/mail_settings.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;

// Builds the path from the bytes as UTF-8, so the Cyrillic names are read as UTF-8.
fs::path u8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

TEST(ResolveOutputDir, FollowsTheThreeRules) {
  const fs::path program = "/opt/ledger";
  const struct {
    std::string_view setting;
    fs::path expected;
  } cases[] = {
      {"", program / u8("выписки")},
      {" \t\u00A0", program / u8("выписки")},  // Unicode white space only
      {"archive", program / "archive"},
      {" archive/2024 ", program / "archive/2024"},
      {"  /srv/Выписки  ", u8("/srv/Выписки")},
      {"/srv/out", "/srv/out"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::resolve_output_dir(c.setting, program), c.expected) << c.setting;
}

TEST(DefaultOutputDir, ReadsTheMailSettingsEveryTime) {
  test_support::SecretsSandbox sandbox;
  const fs::path& program = sandbox.folder.path();
  EXPECT_EQ(app::default_output_dir(program), program / u8("выписки")) << "no mail_config.json";

  mail::Settings s;
  s.output_dir = "archive";
  ASSERT_TRUE(s.save(program));
  EXPECT_EQ(app::default_output_dir(program), program / "archive");

  s.output_dir = "  /srv/Выписки ";
  ASSERT_TRUE(s.save(program));
  EXPECT_EQ(app::default_output_dir(program), u8("/srv/Выписки"));

  test_support::write_text(program / "mail_config.json", "{damaged");
  EXPECT_EQ(app::default_output_dir(program), program / u8("выписки"));
}

}  // namespace
