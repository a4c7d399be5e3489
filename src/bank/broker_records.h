#pragma once
// What the broker server answers: its status, the start of a device login, a finished login and its profile.
// Kept apart from the client so that the job messages can carry a finished login without the HTTP client.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace broker {

// The broker's status reply; a missing key or one of another JSON type takes the default.
struct ServiceStatus {
  std::string service;
  std::string version;
  std::string redirect_uri;
  std::string client_id;
  bool sandbox = false;
  std::string api_base;
  bool cert_loaded = false;        // the bank certificate is loaded on the server
  bool cert_password_set = false;
  std::optional<std::string> cert_error;  // any JSON string, even an empty one

  bool operator==(const ServiceStatus&) const = default;
};

// The reply that starts a device login.
struct DeviceStart {
  std::string device_code;
  std::string verification_uri;  // the page the user opens to confirm
  uint64_t expires_in = 600;     // seconds

  bool operator==(const DeviceStart&) const = default;
};

// The login profile the broker names.
struct LoginProfile {
  std::string title;
  std::vector<std::string> accounts;  // account numbers

  bool operator==(const LoginProfile&) const = default;
};

// A finished device login.
struct DeviceLogin {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<uint64_t> expires_in;  // seconds
  LoginProfile profile;

  bool operator==(const DeviceLogin&) const = default;
};

}  // namespace broker
