#pragma once
// A throw-away Dovecot for end-to-end mail tests: its own configuration, run and state folders in a temp folder,
// IMAP over implicit TLS on a free loopback port with a certificate for localhost from the process's trusted test
// CA (see certs.h), one user with a password (passwd-file) and a Maildir that the test fills. Nothing of a
// system-wide Dovecot is used. The instance is stopped and its folder removed when the object goes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/mail_settings.h"
#include "support/temp_dir.h"

namespace test_support {

class Dovecot {
 public:
  // Starts the server and waits until it accepts connections; throws std::runtime_error with Dovecot's own log when
  // it does not come up.
  Dovecot();
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  std::string host() const { return "localhost"; }
  uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // Points mailbox settings at this server: its host, port, user and password; the rest stays as it is.
  void point(mail::Settings& settings) const {
    settings.host = host();
    settings.port = port();
    settings.user = user();
    settings.password = password();
  }

  // Delivers one message into a mailbox ("INBOX" or another folder, created on first use), as unseen new mail or
  // as already seen. Messages get UIDs in the order they were added.
  void add_message(std::string_view raw, std::string_view mailbox = "INBOX", bool seen = false);

  // The server's log so far (for failure messages).
  std::string log() const;

 private:
  void write_config();
  bool try_start();
  void stop();
  std::filesystem::path mailbox_dir(std::string_view mailbox) const;
  void own(const std::filesystem::path& path) const;

  TempDir root_;
  std::string user_ = "clerk";
  std::string password_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  uid_t mail_uid_;
  gid_t mail_gid_;
  unsigned next_message_ = 0;
};

}  // namespace test_support
