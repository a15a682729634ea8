// The main backend's session, discovery and handoff replies, read strictly, and the login request body,
// written compactly with its members in a fixed order. (The refresh, signing-key and desktop-session
// bodies are written beside their records: stored_login.h, signing_key_file.h, device_identity.h.)
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "core/src/auth/drive_session.h"
#include "core/src/auth/stored_login.h"

namespace velmora::core {

struct KossamServiceInfo {
  std::string base_url;                 // "baseUrl"
  std::string environment;
  std::string minimum_desktop_version;  // "minimumDesktopVersion"
  bool maintenance = false;
};

// Reply of GET "/api/kossam/desktop/discovery".
struct ServiceDiscovery {
  bool success = false;
  KossamServiceInfo kossam;
};

// Reply of POST "/auth/desktop/signing-key".
struct SigningKeyRegistrationResponse {
  bool success = false;
  bool rotated = false;
};

// Reply of POST "/auth/login" and "/auth/refresh".
struct BackendSessionResponse {
  LoginTokenResponse session;
};

// Reply of POST "/api/kossam/desktop/session".
struct DesktopSessionResponse {
  DriveSession drive_session;  // "desktopSession"
};

// Reply of POST "/auth/web-token".
struct WebSessionTokenResponse {
  std::string url;
};

// Each reads a whole reply body; the error is the JSON reader's text, for the caller to label.
Result<ServiceDiscovery> read_service_discovery(std::string_view body);
Result<SigningKeyRegistrationResponse> read_signing_key_registration_response(std::string_view body);
Result<BackendSessionResponse> read_backend_session_response(std::string_view body);
Result<DesktopSessionResponse> read_desktop_session_response(std::string_view body);
Result<WebSessionTokenResponse> read_web_session_token_response(std::string_view body);

// Body of POST "/auth/login".
struct DesktopLoginRequest {
  std::string email;
  std::string password;
  std::string device_id;
};

// {"email":...,"password":...,"source":"desktop","deviceId":...}, no whitespace.
std::string write_desktop_login_request(const DesktopLoginRequest& request);

}  // namespace velmora::core
