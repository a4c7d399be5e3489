#pragma once
// The settings that travel inside IMAP commands (the login, the password, the mailbox name) are sent as quoted
// strings, which cannot hold a line break or a NUL: a line break in a hand-edited mail_config.json would end the
// command there and send the rest as a command of its own. The collection run and the access check test them here
// before they connect.

#include "store/mail_settings.h"
#include "platform/result.h"

namespace mail {

// Nothing when the login, the password and the mailbox can all be sent; else, for the first that cannot (in the
// settings tab's order), "в настройке «{name}» есть перевод строки или нулевой символ" with the field's name on
// the settings tab. The value itself is never shown.
Result<void> check_sendable_settings(const Settings& settings);

}  // namespace mail
