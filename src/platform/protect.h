#pragma once
// Secrets in the settings files (client secrets, tokens, API keys, the mail password) are never written in the
// clear. This stands in for the per-user data protection of Windows: AES-256-GCM with a random key that belongs
// to the user and lives in $XDG_DATA_HOME/ledger-hauler/secret.key (~/.local/share when XDG_DATA_HOME is not set),
// created on first use with mode 0600 in a folder of mode 0700.
//
// A protected value is written as "enc:v1:" followed by Base64 of nonce, cipher text and tag. A value without
// that prefix is a plain one from an older file and is taken as it is, so the next save protects it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

inline constexpr std::string_view PROTECTED_PREFIX = "enc:v1:";

// Where the key of the current user is kept (whether or not it exists yet).
Result<std::filesystem::path> secret_key_path();

// The protected form of a secret, creating the user's key when there is none. An empty secret stays empty.
// The error (no home folder, a key that cannot be written or is damaged) is a ready-to-show text; the secret is
// then not to be written at all.
Result<std::string> protect(std::string_view plain);

// The secret behind a stored value: a plain value as it is, a protected one decrypted. A protected value that
// cannot be unprotected (no key, another user's key, damage) gives nothing. Never creates a key.
std::optional<std::string> try_unprotect(std::string_view stored);

// The same, reading a protected value that cannot be unprotected as an empty text.
std::string unprotect(std::string_view stored);

bool is_protected(std::string_view stored);

}  // namespace platform
