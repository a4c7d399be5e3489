/*
 * Builds the bank client and the helpers its requests share. create chooses the API base from the
 * sandbox flag, finds and loads the client certificate, collects extra CA roots, builds one HTTP
 * client and seeds the tokens from the current profile. A certificate that fails to load does not
 * stop create: its text is kept in cert_error and reported by certificate_warning. An unreadable
 * CA folder or SBER_CA_CERT file does fail create. The remaining functions parse token replies,
 * build bearer headers, word send, status and JSON errors, and list .p12/.pfx files in a folder.
 */
#include "bank/client.h"

#include <fmt/format.h>

#include <system_error>

#include "platform/ascii.h"
#include "platform/certificate.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text.h"
#include "store/program_dir.h"

namespace sber {

namespace fs = std::filesystem;

namespace {

// Looked for anywhere in an error reply's body. Its presence, like status 495, switches
// bank_status_error to the mTLS guidance.
constexpr std::string_view MTLS_MARKER = "No required SSL certificate";

using platform::env_value;
using platform::path_text;

// Returns the extension without its dot, ASCII-lowercased: "cert.PFX" gives "pfx", and a name with
// no extension gives "".
std::string ascii_lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return platform::ascii_lower(ext);
}

// The client certificate: SBER_CERT_PATH as it is, else sber_cert.p12 or sber_cert.pfx in the program folder,
// else the one .p12/.pfx file there (none when there are several).
std::optional<fs::path> find_client_certificate(const fs::path& program_dir) {
  // The environment path is taken without checking that it exists. A bad path shows up later as a
  // read failure in cert_error.
  if (auto env = env_value("SBER_CERT_PATH")) return fs::path(*env);
  std::error_code ec;
  for (const char* name : {"sber_cert.p12", "sber_cert.pfx"}) {
    fs::path candidate = program_dir / name;
    // An error from exists counts as "absent", and .p12 is preferred over .pfx.
    if (fs::exists(candidate, ec)) return candidate;
  }
  auto found = find_certificate_file(program_dir);
  // With none or several candidates there is no certificate, and the client is built without one.
  if (found.size() == 1) return found.front();
  return std::nullopt;
}

Result<platform::Identity> load_identity(const fs::path& path, const std::string& password) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    return fail(fmt::format("не удалось прочитать сертификат {}: {}", path_text(path), bytes.error()));
  }
  const std::string ext = ascii_lower_extension(path);
  // The format is chosen by extension alone: anything other than p12 or pfx, including an
  // SBER_CERT_PATH file with any other extension, is read as PEM and must hold both the
  // certificate and the key.
  if (ext == "p12" || ext == "pfx") {
    auto id = platform::Identity::from_pkcs12(*bytes, password);
    if (!id) {
      return fail(fmt::format(
          "не удалось открыть PKCS#12 {}: {}. Задайте пароль в переменной SBER_CERT_PASSWORD.", path_text(path),
          id.error()));
    }
    return id;
  }
  auto id = platform::Identity::from_pem(*bytes);
  if (!id) {
    return fail(
        fmt::format("не удалось разобрать PEM-сертификат {} (нужны cert+key): {}", path_text(path), id.error()));
  }
  return id;
}

// Certificates of one file of the CA folder: PEM (a bundle, else one certificate) when it begins with
// "-----BEGIN", else DER. A file that is neither gives nothing.
std::vector<platform::Certificate> read_ca_file(const std::string& bytes) {
  // A PEM file is tried as a bundle first, then as a single certificate.
  if (bytes.size() >= 10 && bytes.starts_with("-----BEGIN")) {
    if (auto bundle = platform::Certificate::from_pem_bundle(bytes)) return std::move(*bundle);
    if (auto one = platform::Certificate::from_pem(bytes)) return {std::move(*one)};
    return {};
  }
  // Anything not starting with the PEM marker is tried as DER.
  if (auto der = platform::Certificate::from_der(bytes)) return {std::move(*der)};
  return {};
}

// Extra roots from SBER_CA_DIR, else <program folder>/certs; a path that is not a folder is skipped silently.
Result<std::vector<platform::Certificate>> read_ca_folder(const fs::path& program_dir) {
  // SBER_CA_DIR replaces the certs folder; the two are not combined.
  const fs::path folder = env_value("SBER_CA_DIR").value_or((program_dir / "certs").string());
  std::vector<platform::Certificate> roots;
  std::error_code ec;
  // A missing folder, or an error while checking it, gives no extra roots and no failure.
  if (!fs::is_directory(folder, ec)) return roots;
  fs::directory_iterator it(folder, ec);
  // The loop stops at the first iteration error. That error then fails the whole read, and with it
  // SberClient::create.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string ext = ascii_lower_extension(it->path());
    // Only these extensions, compared without regard to case, are read. A file that cannot be read
    // is skipped.
    if (ext != "cer" && ext != "crt" && ext != "pem" && ext != "der") continue;
    auto bytes = platform::read_file(it->path());
    if (!bytes) continue;
    for (auto& cert : read_ca_file(*bytes)) roots.push_back(std::move(cert));
  }
  if (ec) {
    return fail(
        fmt::format("не удалось прочитать папку CA {}: {}", path_text(folder), platform::os_error_text(ec)));
  }
  return roots;
}

}  // namespace

Result<Resp> Resp::deserialize(std::string_view json_text) {
  auto value = platform::parse_json(json_text);
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail("ожидался объект");
  Resp resp;
  // access_token is required. The optional fields below treat null like a missing key, but a value
  // of the wrong type fails, with the key's name as a prefix.
  if (auto r = platform::read_json_key(*value, "access_token", resp.access_token, platform::JsonKey::Required); !r) {
    return fail(r.error());
  }
  if (auto it = value->find("refresh_token"); it != value->end() && !it->is_null()) {
    std::string token;
    if (auto r = platform::read_json_value(*it, token); !r) return fail("\"refresh_token\": " + r.error());
    resp.refresh_token = std::move(token);
  }
  if (auto it = value->find("expires_in"); it != value->end() && !it->is_null()) {
    uint64_t seconds = 0;
    if (auto r = platform::read_json_value(*it, seconds); !r) return fail("\"expires_in\": " + r.error());
    resp.expires_in = seconds;
  }
  return resp;
}

std::optional<std::string> certificate_warning(const SberClient& client) {
  // A load error is reported before a missing certificate. No warning at all means a certificate
  // was found and loaded.
  if (client.cert_error) return fmt::format("⚠ {}", *client.cert_error);
  if (!client.cert_path) return std::string(NO_CERTIFICATE_LINE);
  return std::nullopt;
}

Result<SberClient> SberClient::create(const Settings& settings, const std::optional<std::string>& cert_password) {
  return create(settings, cert_password, app::program_dir());
}

Result<SberClient> SberClient::create(const Settings& settings, const std::optional<std::string>& cert_password,
                                      const fs::path& program_dir) {
  const std::string api_base(settings.sandbox ? TEST_API_BASE : PRODUCTION_API_BASE);
  // An empty auth_url in the settings falls back to DEFAULT_AUTH_URL.
  const std::string auth_url = settings.auth_url.empty() ? std::string(DEFAULT_AUTH_URL) : settings.auth_url;
  const Profile profile = settings.current_profile();

  std::optional<fs::path> cert_path = find_client_certificate(program_dir);
  std::string password;
  // An empty password counts as none given and falls back to SBER_CERT_PASSWORD. With neither, the
  // password is empty.
  if (cert_password && !cert_password->empty()) password = *cert_password;
  else if (auto env = env_value("SBER_CERT_PASSWORD")) password = *env;

  platform::http::Options options;
  options.timeout = BANK_TIMEOUT;
  options.max_body_bytes = MAX_REPLY_BYTES;
  std::optional<std::string> cert_error;
  if (cert_path) {
    // A failed load is kept as text, and the client is still built, without an identity.
    if (auto id = load_identity(*cert_path, password)) options.identity = std::move(*id);
    else cert_error = id.error();
  }

  auto roots = read_ca_folder(program_dir);
  if (!roots) return fail(roots.error());
  options.extra_roots = std::move(*roots);
  // SBER_CA_CERT must be one PEM certificate, read by from_pem rather than as a bundle or DER. It
  // is added after the folder's roots.
  if (auto ca_cert = env_value("SBER_CA_CERT")) {
    auto bytes = platform::read_file(*ca_cert);
    if (!bytes) return fail(fmt::format("не удалось прочитать CA-сертификат {}: {}", *ca_cert, bytes.error()));
    auto cert = platform::Certificate::from_pem(*bytes);
    if (!cert) return fail(fmt::format("не удалось разобрать CA-сертификат: {}", cert.error()));
    options.extra_roots.push_back(std::move(*cert));
  }

  auto http = platform::http::Client::create(std::move(options));
  if (!http) return fail(fmt::format("не удалось создать HTTP-клиент: {}", http.error()));

  Resp tokens;
  // Saved tokens are trimmed, and a refresh token that is blank after trimming is left unset.
  tokens.access_token = std::string(platform::trim(profile.access_token));
  if (std::string refresh(platform::trim(profile.refresh_token)); !refresh.empty()) {
    tokens.refresh_token = std::move(refresh);
  }
  return SberClient{std::move(tokens),
                    auth_url,
                    api_base,
                    profile.client_id,
                    profile.client_secret,
                    settings.redirect_uri,
                    settings.scope,
                    settings.authorize_path,
                    std::move(cert_path),
                    std::move(cert_error),
                    std::move(*http)};
}

Result<Resp> SberClient::require_tokens() const {
  // An access token of only whitespace counts as no token. On success a copy of the tokens is
  // returned.
  if (platform::trim(tokens.access_token).empty()) {
    return fail("токены не заданы — вставьте access_token из ЛК Sber API или пройдите авторизацию.");
  }
  return tokens;
}

bool SberClient::has_tokens() const { return require_tokens().has_value(); }

// No password is passed, so only SBER_CERT_PASSWORD can open a PKCS#12 certificate here.
Result<SberClient> client_from_saved_settings() { return SberClient::create(Settings::load(), std::nullopt); }

platform::http::Headers bearer_headers(std::string_view access_token) {
  std::string value = fmt::format("Bearer {}", access_token);
  // A token that would make an invalid header yields no Authorization header rather than a
  // malformed one.
  if (!platform::http::is_valid_header_value(value)) return {};
  return {{"Authorization", std::move(value)}};
}

std::string get_send_error(std::string_view label, std::string_view error) {
  return fmt::format("GET {}: {}", label, error);
}

std::string bank_status_error(std::string_view label, const platform::http::Response& reply) {
  const std::string body = reply.text();
  // Status 495, or the marker anywhere in the body, gets the certificate instructions instead of
  // the status and body excerpt.
  if (reply.status == 495 || body.find(MTLS_MARKER) != std::string::npos) {
    return fmt::format(
        "{}: банк требует клиентский TLS-сертификат (mTLS).\n"
        "Закажите сертификат в личном кабинете СберБизнес (раздел Sber API), сохраните файл как\n"
        "sber_cert.p12 рядом с программой и задайте пароль в SBER_CERT_PASSWORD.",
        label);
  }
  return fmt::format("{}: HTTP {} {}", label, platform::http::status_line(reply.status), platform::peer_excerpt(body));
}

std::string bank_json_error(std::string_view label, std::string_view error) {
  return fmt::format("{}: {}", label, error);
}

bool is_certificate_file(const fs::path& path) {
  const std::string ext = ascii_lower_extension(path);
  return ext == "p12" || ext == "pfx";
}

std::vector<fs::path> find_certificate_file(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  // The search does not recurse. A folder that cannot be opened gives an empty list. The iteration
  // order is unspecified, which does not matter to find_client_certificate, since it uses a file
  // only when there is exactly one.
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (is_certificate_file(it->path())) found.push_back(it->path());
  }
  return found;
}

}  // namespace sber
