/*
 * Protects stored secrets with AES-256-GCM under a per-user key file. protect() gets the key
 * through key_for_writing(), which reuses an existing key or creates one as a 0600 file in a 0700
 * folder, then stores the prefix plus Base64 of nonce, cipher text and tag. try_unprotect()
 * reverses this, only ever reading the key, and gives nothing for any damage or a wrong key. A
 * value without the prefix passes through unchanged, and an empty secret is stored as an empty
 * string without touching the key.
 */
#include "platform/protect.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "platform/base64.h"
#include "platform/files.h"
#include "platform/openssl_error.h"
#include "platform/paths.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t KEY_BYTES = 32;    // AES-256
constexpr std::size_t NONCE_BYTES = 12;  // the GCM standard nonce
// The full-length GCM tag, stored right after the cipher text.
constexpr std::size_t TAG_BYTES = 16;

// Authenticated along with every secret, so that a value made for another purpose or format never decrypts.
constexpr std::string_view ASSOCIATED_DATA = "ledger-hauler secret enc:v1";

// The key material, wiped when it goes out of scope.
struct Key {
  std::array<unsigned char, KEY_BYTES> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // A move copies the bytes and wipes the source, so only the destination still holds the key
  // material.
  Key(Key&& other) noexcept : bytes(other.bytes) { OPENSSL_cleanse(other.bytes.data(), KEY_BYTES); }
  ~Key() { OPENSSL_cleanse(bytes.data(), KEY_BYTES); }
};

// HOME when set and non-empty, otherwise the password entry of the real user id; when sysconf
// gives no limit (a value of -1 or 0), a 16384-byte buffer is used instead.
std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

// The key file as it is, or nothing when there is no key yet.
Result<std::optional<Key>> read_key(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  // A missing file, or a path through something that is not a folder, means there is no key yet.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    return fail(fmt::format("не удалось прочитать ключ защиты секретов {}: {}", path_text(path), os_error_text(ec)));
  if (!fs::exists(status)) return std::optional<Key>{};
  auto data = read_file(path);
  if (!data) {
    return fail(fmt::format("не удалось прочитать ключ защиты секретов {}: {}", path_text(path), data.error()));
  }
  // A key file of any length other than 32 bytes counts as damaged; on both paths the bytes that
  // were read are wiped before returning.
  if (data->size() != KEY_BYTES) {
    OPENSSL_cleanse(data->data(), data->size());
    return fail(fmt::format("ключ защиты секретов {} повреждён", path_text(path)));
  }
  Key key;
  std::copy(data->begin(), data->end(), key.bytes.begin());
  OPENSSL_cleanse(data->data(), data->size());
  return std::optional<Key>(std::move(key));
}

// Parent folders get default permissions; only the last folder is made with mode 0700 (narrowed
// further by the umask), and an existing folder is accepted whatever its mode.
Result<void> make_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) {
    return fail(fmt::format("не удалось создать папку {}: {}", path_text(folder.parent_path()), os_error_text(ec)));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("не удалось создать папку {}: {}", path_text(folder), os_error_text(errno)));
  return {};
}

// Order matters: the folder must exist before create_file_once, and a new key is generated only
// when reading found no file at all, never when reading failed.
Result<Key> key_for_writing() {
  auto path = secret_key_path();
  if (!path) return fail(path.error());
  auto existing = read_key(*path);
  if (!existing) return fail(existing.error());
  if (*existing) return std::move(**existing);

  if (auto made = make_private_folder(path->parent_path()); !made) return fail(made.error());
  Key fresh;
  if (RAND_bytes(fresh.bytes.data(), KEY_BYTES) != 1)
    return fail(fmt::format("не удалось получить случайные байты: {}", take_openssl_errors()));
  auto created = create_file_once(
      *path, std::string_view(reinterpret_cast<const char*>(fresh.bytes.data()), KEY_BYTES), 0600);
  if (!created)
    return fail(fmt::format("не удалось записать ключ защиты секретов {}: {}", path_text(*path), created.error()));
  if (*created) return fresh;

  // Another process created the key between our look and our write: its key is the one to use.
  auto theirs = read_key(*path);
  if (!theirs) return fail(theirs.error());
  // The file exists but reads as missing, so it is reported as damaged rather than replaced.
  if (!*theirs) return fail(fmt::format("ключ защиты секретов {} повреждён", path_text(*path)));
  return std::move(**theirs);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// XDG_DATA_HOME is used only when it is absolute; otherwise HOME/.local/share. For example,
// XDG_DATA_HOME=/data places the key file in the application's folder under /data.
Result<fs::path> secret_key_path() {
  fs::path data_home;
  // The XDG rules: a relative XDG_DATA_HOME is invalid and ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    data_home = xdg;
  } else {
    auto home = home_folder();
    if (!home) return fail("не найдена домашняя папка пользователя для ключа защиты секретов");
    data_home = *home / ".local" / "share";
  }
  return data_home / "ledger-hauler" / "secret.key";
}

bool is_protected(std::string_view stored) { return stored.starts_with(PROTECTED_PREFIX); }

// Blob layout: a 12-byte nonce, cipher text of the same length as the plain text (GCM adds no
// padding), then a 16-byte tag. A 5-byte secret gives 33 bytes, which become 44 Base64 characters
// after the prefix.
Result<std::string> protect(std::string_view plain) {
  if (plain.empty()) return std::string{};
  auto key = key_for_writing();
  if (!key) return fail(key.error());

  std::string blob(NONCE_BYTES + plain.size() + TAG_BYTES, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(blob.data());
  auto* cipher_text = nonce + NONCE_BYTES;
  if (RAND_bytes(nonce, NONCE_BYTES) != 1)
    return fail(fmt::format("не удалось получить случайные байты: {}", take_openssl_errors()));

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  int total = 0;
  // The associated data goes in first with a null output buffer, so the later len counts cipher
  // text bytes only.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(ASSOCIATED_DATA),
                        static_cast<int>(ASSOCIATED_DATA.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher_text, &len, bytes_of(plain), static_cast<int>(plain.size())) != 1)
    return fail(fmt::format("ошибка шифрования: {}", take_openssl_errors()));
  total = len;
  // The tag is written at cipher_text + total + len, right after whatever Final produced, filling
  // the blob exactly.
  if (EVP_EncryptFinal_ex(ctx.get(), cipher_text + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES, cipher_text + total + len) != 1)
    return fail(fmt::format("ошибка шифрования: {}", take_openssl_errors()));
  return std::string(PROTECTED_PREFIX) + base64_encode(blob);
}

// Gives nothing for bad Base64, a blob shorter than 28 bytes, no key path, an unreadable or absent
// key, or a failed decryption.
std::optional<std::string> try_unprotect(std::string_view stored) {
  if (!is_protected(stored)) return std::string(stored);
  // Strict standard Base64: anything else (blanks, line ends, a stray "=") is damage.
  const auto blob = base64_decode(stored.substr(PROTECTED_PREFIX.size()));
  if (!blob || blob->size() < NONCE_BYTES + TAG_BYTES) return std::nullopt;
  const auto path = secret_key_path();
  if (!path) return std::nullopt;
  auto key = read_key(*path);
  if (!key || !*key) return std::nullopt;

  const auto* nonce = bytes_of(*blob);
  const auto* cipher_text = nonce + NONCE_BYTES;
  // For a 33-byte blob: 33 − 12 − 16 = 5 bytes of plain text.
  const std::size_t text_size = blob->size() - NONCE_BYTES - TAG_BYTES;
  std::string tag(blob->end() - TAG_BYTES, blob->end());
  std::string plain(text_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());

  // Any failure here, the tag check included, means the value was not made with this user's key as it is now.
  auto decrypt = [&]() -> bool {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, (**key).bytes.data(), nonce) != 1) return false;
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(ASSOCIATED_DATA),
                          static_cast<int>(ASSOCIATED_DATA.size())) != 1)
      return false;
    if (EVP_DecryptUpdate(ctx.get(), out, &len, cipher_text, static_cast<int>(text_size)) != 1) return false;
    const int total = len;
    // The expected tag must be set before DecryptFinal_ex, which is the call that checks it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) != 1) return false;
    return EVP_DecryptFinal_ex(ctx.get(), out + total, &len) == 1;
  };
  const bool ok = decrypt();
  // The queue is cleared on success and failure alike, so errors from this attempt never show up
  // in a later take_openssl_errors().
  ERR_clear_error();
  if (!ok) {
    // A failed check can leave partly decrypted bytes in the buffer; they are wiped before it is
    // dropped.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

// Every failure becomes the empty string, which cannot be told apart from an empty secret.
std::string unprotect(std::string_view stored) { return try_unprotect(stored).value_or(std::string()); }

}  // namespace platform
