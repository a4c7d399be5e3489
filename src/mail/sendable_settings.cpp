/*
 * Checks the login, the password and the mailbox name with imap_quotable in the settings tab's
 * order, and names only the first field that fails, never its value.
 */
#include "mail/sendable_settings.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "mail/imap.h"

namespace mail {

Result<void> check_sendable_settings(const Settings& settings) {
  // The names the settings tab gives the fields.
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"Логин", &settings.user},
      {"Пароль", &settings.password},
      {"Папка", &settings.mailbox},
  };
  for (const auto& [name, value] : fields) {
    if (!imap_quotable(*value)) {
      return fail(fmt::format("в настройке «{}» есть перевод строки или нулевой символ", name));
    }
  }
  return {};
}

}  // namespace mail
