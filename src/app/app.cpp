#include "app/app.h"

#include <string>
#include <utility>
#include <vector>

#include "app/startup_log.h"
#include "store/dates.h"

namespace app {

App App::create() { return create(program_dir()); }

App App::create(const std::filesystem::path& program_folder) {
  App app;
  SberState& sber = app.sber;
  sber.program_folder = program_folder;
  app.mail.program_folder = program_folder;

  // The client loads the settings on its own, without a certificate password; a failure shows nothing at start.
  if (auto client = sber::SberClient::create(sber::Settings::load(program_folder), std::nullopt, program_folder)) {
    sber.client = std::move(*client);
  }
  if (sber.client) {
    sber.logged_in = sber.client->has_tokens();
    sber.cert_path = sber.client->cert_path;
    sber.cert_error = sber.client->cert_error;
    sber.cert_loaded = sber.cert_path.has_value() && !sber.cert_error.has_value();
  }

  store::LoadReport sber_report;
  sber.settings = sber::Settings::load(program_folder, sber_report);
  sber.settings_not_read_whole = sber_report.not_read_whole();
  sber.settings_load_lines = sber_report.lines();
  for (const std::string& line : sber.settings_load_lines) startup_log(program_folder, line);
  if (sber::is_legacy_config(program_folder)) {
    // A failed re-save is tried again by the next save. The window is not open yet: the line naming a copy of the
    // older file goes to the start-up log. What the load could not take stays in view all the same: the user has
    // not seen a word of it yet, and a damaged file without logins reads as one of the older layout.
    std::vector<std::string> load_lines = sber.settings_load_lines;
    if (sber.write_settings() && sber.kept_aside) {
      startup_log(program_folder, *sber.kept_aside);
      sber.kept_aside.reset();
    }
    sber.settings_load_lines = std::move(load_lines);
  }

  sber.start_date = sber::today();
  sber.one_date = sber::today();
  sber.from_date = sber::today();
  sber.to_date = sber::today();

  store::LoadReport mail_report;
  app.mail.config = mail::Settings::load(program_folder, mail_report);
  app.mail.config_not_read_whole = mail_report.not_read_whole();
  app.mail.config_load_lines = mail_report.lines();
  for (const std::string& line : app.mail.config_load_lines) startup_log(program_folder, line);
  return app;
}

}  // namespace app
