#include "support/dovecot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/certs.h"
#include "support/loopback_client.h"
#include "support/trusted_ca.h"

extern char** environ;

namespace test_support {

namespace fs = std::filesystem;

namespace {

bool accepts_connections(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string random_password() {
  std::random_device rd;
  static constexpr char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string s = "pw-";
  for (int i = 0; i < 16; ++i) s += alphabet[rd() % (sizeof alphabet - 1)];
  return s;
}

fs::path dovecot_binary() {
  for (const char* candidate : {"/usr/sbin/dovecot", "/usr/local/sbin/dovecot"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  throw std::runtime_error("dovecot is not installed (scripts/deps.sh installs dovecot-imapd)");
}

}  // namespace

Dovecot::Dovecot() : password_(random_password()) {
  // Dovecot's unprivileged processes must reach the mail and run folders below the temp folder.
  fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  if (::geteuid() == 0) {
    // Dovecot refuses to touch mail as root: the mail processes run as "nobody".
    const passwd* pw = ::getpwnam("nobody");
    if (!pw) throw std::runtime_error("user nobody is missing");
    mail_uid_ = pw->pw_uid;
    mail_gid_ = pw->pw_gid;
  } else {
    mail_uid_ = ::geteuid();
    mail_gid_ = ::getegid();
  }

  const TestCert server = trusted_test_ca().issue_server({"localhost", "127.0.0.1"});
  write_file(root_ / "server.crt", server.cert_pem());
  write_file(root_ / "server.key", server.key_pkcs8_pem());
  fs::permissions(root_ / "server.key", fs::perms::owner_read | fs::perms::owner_write);
  write_file(root_ / "passwd", fmt::format("{}:{{PLAIN}}{}::::\n", user_, password_));
  fs::permissions(root_ / "passwd", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::others_read);
  for (const char* sub : {"home", "home/clerk", "home/clerk/Maildir", "home/clerk/Maildir/cur",
                          "home/clerk/Maildir/new", "home/clerk/Maildir/tmp"}) {
    fs::create_directories(root_ / sub);
    own(root_ / sub);
  }

  for (int attempt = 0; attempt < 5; ++attempt) {
    // Dovecot binds the port itself, so another process may take it in between; the start-up retries with a new
    // port when that happens.
    port_ = test_support::free_loopback_port();
    if (port_ == 0) throw std::runtime_error("no free loopback port");
    write_config();
    if (try_start()) return;
  }
  throw std::runtime_error("dovecot did not start:\n" + log());
}

Dovecot::~Dovecot() { stop(); }

void Dovecot::own(const fs::path& path) const {
  if (::geteuid() == 0 && ::chown(path.c_str(), mail_uid_, mail_gid_) != 0) {
    throw std::runtime_error("chown " + path.string());
  }
}

void Dovecot::write_config() {
  const fs::path r = root_.path();
  std::string users;
  if (::geteuid() != 0) {
    // Without root every process runs as the current user and nothing can be chrooted.
    const passwd* pw = ::getpwuid(::geteuid());
    users = fmt::format(
        "default_internal_user = {0}\ndefault_login_user = {0}\n"
        "service imap-login {{\n  chroot =\n}}\nservice anvil {{\n  chroot =\n}}\n",
        pw ? pw->pw_name : "nobody");
  }
  std::string conf = fmt::format(R"(# Throw-away instance of the ledger-hauler tests.
base_dir = {root}/run
state_dir = {root}/state
log_path = {root}/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = required
ssl_cert = <{root}/server.crt
ssl_key = <{root}/server.key
disable_plaintext_auth = no
auth_mechanisms = plain
auth_failure_delay = 0
mail_location = maildir:~/Maildir
mail_fsync = never
{users}
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {root}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={root}/home/%u
}}
service imap-login {{
  inet_listener imap {{
    port = 0
  }}
  inet_listener imaps {{
    port = {port}
    ssl = yes
  }}
}}
)",
                                 fmt::arg("root", r.string()), fmt::arg("users", users), fmt::arg("uid", mail_uid_),
                                 fmt::arg("gid", mail_gid_), fmt::arg("port", port_));
  write_file(r / "dovecot.conf", conf);
}

bool Dovecot::try_start() {
  const fs::path r = root_.path();
  fs::remove_all(r / "run");
  const std::string binary = dovecot_binary().string();
  const std::string conf = (r / "dovecot.conf").string();
  const std::string err = (r / "stderr.log").string();
  std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>("-F"),
                             const_cast<char*>("-c"), const_cast<char*>(conf.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Dovecot runs in a process group of its own, so that stopping it reaches every process it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start dovecot: " + std::string(strerror(rc)));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;  // usually the port was taken meanwhile; the log tells
    }
    if (accepts_connections(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  throw std::runtime_error("dovecot did not accept connections within 20 s:\n" + log());
}

void Dovecot::stop() {
  if (pid_ <= 0) return;
  // Every process of the instance is told at once; the master alone would take a second to wind its children
  // down. Whatever is left when the master has gone is killed.
  ::kill(-pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ::kill(-pid_, SIGKILL);
  pid_ = -1;
}

fs::path Dovecot::mailbox_dir(std::string_view mailbox) const {
  const fs::path maildir = root_ / "home" / user_ / "Maildir";
  if (mailbox == "INBOX") return maildir;
  // Maildir++: a folder is ".Name" beside the inbox, marked by a "maildirfolder" file.
  const fs::path dir = maildir / ("." + std::string(mailbox));
  if (!fs::exists(dir)) {
    for (const char* sub : {"", "cur", "new", "tmp"}) {
      fs::create_directories(dir / sub);
      own(dir / sub);
    }
    write_file(dir / "maildirfolder", "");
    own(dir / "maildirfolder");
  }
  return dir;
}

void Dovecot::add_message(std::string_view raw, std::string_view mailbox, bool seen) {
  const fs::path dir = mailbox_dir(mailbox);
  // Dovecot gives new messages their UIDs in the order of the time stamp that starts the file name.
  ++next_message_;
  const std::string base = fmt::format("{}.M{}P{}.ledger-test", 1700000000u + next_message_, next_message_,
                                       static_cast<long>(::getpid()));
  const fs::path tmp = dir / "tmp" / base;
  write_file(tmp, raw);
  own(tmp);
  // Maildir delivery: written in tmp/, then renamed into place, so the server never sees half a message.
  const fs::path target = seen ? dir / "cur" / (base + ":2,S") : dir / "new" / base;
  fs::rename(tmp, target);
}

std::string Dovecot::log() const {
  return read_all(root_ / "stderr.log") + read_all(root_ / "dovecot.log");
}

}  // namespace test_support
