// Field descriptions of the main backend's session and discovery replies, and the login body writer.
#include "core/src/backend/session_records.h"

#include "base/json_record.h"
#include "base/json_write.h"

namespace velmora::core {

// The describe_json overloads tie JSON member names to struct members, and the read functions pass
// a whole reply body to from_json_text for the record type they return. The pointer parameter only
// selects the overload by type and its value is not used. Records nest, so a reply such as
// ServiceDiscovery relies on the description of the record it contains. Writing goes the other way
// and uses no description: the login body is put together field by field.
JsonRecordSchema describe_json(const KossamServiceInfo*) {
  return json_record<KossamServiceInfo>(
      "KossamServiceInfo", json_field("baseUrl", &KossamServiceInfo::base_url),
      json_field("environment", &KossamServiceInfo::environment),
      json_field("minimumDesktopVersion", &KossamServiceInfo::minimum_desktop_version),
      json_field("maintenance", &KossamServiceInfo::maintenance));
}

JsonRecordSchema describe_json(const ServiceDiscovery*) {
  // "kossam" is itself an object, described by the KossamServiceInfo overload above.
  return json_record<ServiceDiscovery>("ServiceDiscovery", json_field("success", &ServiceDiscovery::success),
                                       json_field("kossam", &ServiceDiscovery::kossam));
}

JsonRecordSchema describe_json(const SigningKeyRegistrationResponse*) {
  return json_record<SigningKeyRegistrationResponse>(
      "SigningKeyRegistrationResponse", json_field("success", &SigningKeyRegistrationResponse::success),
      json_field("rotated", &SigningKeyRegistrationResponse::rotated));
}

JsonRecordSchema describe_json(const LoginTokenResponse*) {
  // These keys are in snake case, unlike the camel-case keys of the neighbouring records, and must
  // match the backend's spelling exactly. Both expiry members are optional, so a missing value can
  // be told apart from 0.
  return json_record<LoginTokenResponse>(
      "LoginTokenResponse", json_field("access_token", &LoginTokenResponse::access_token),
      json_field("refresh_token", &LoginTokenResponse::refresh_token),
      json_field("expires_in", &LoginTokenResponse::expires_in),
      json_field("expires_at", &LoginTokenResponse::expires_at));
}

JsonRecordSchema describe_json(const BackendSessionResponse*) {
  // The tokens sit one level down, under "session"; refresh_stored_login takes that inner record
  // and turns it into a StoredLogin.
  return json_record<BackendSessionResponse>("BackendSessionResponse",
                                             json_field("session", &BackendSessionResponse::session));
}

JsonRecordSchema describe_json(const DriveSession*) {
  // The JSON names are spelled out separately from the members, so renaming a member such as
  // `kossam_base_url` leaves the wire format unchanged, while changing a string here alters what
  // is read.
  return json_record<DriveSession>(
      "DriveSession", json_field("token", &DriveSession::token),
      json_field("tokenType", &DriveSession::token_type), json_field("expiresAt", &DriveSession::expires_at),
      json_field("expiresInSeconds", &DriveSession::expires_in_seconds),
      json_field("kossamBaseUrl", &DriveSession::kossam_base_url),
      json_field("deviceId", &DriveSession::device_id), json_field("sourceIp", &DriveSession::source_ip),
      json_field("scopes", &DriveSession::scopes));
}

JsonRecordSchema describe_json(const DesktopSessionResponse*) {
  // The key and the member differ: "desktopSession" on the wire fills `drive_session`.
  return json_record<DesktopSessionResponse>("DesktopSessionResponse",
                                             json_field("desktopSession", &DesktopSessionResponse::drive_session));
}

JsonRecordSchema describe_json(const WebSessionTokenResponse*) {
  return json_record<WebSessionTokenResponse>("WebSessionTokenResponse",
                                              json_field("url", &WebSessionTokenResponse::url));
}

Result<ServiceDiscovery> read_service_discovery(std::string_view body) {
  return from_json_text<ServiceDiscovery>(body);
}
Result<SigningKeyRegistrationResponse> read_signing_key_registration_response(std::string_view body) {
  return from_json_text<SigningKeyRegistrationResponse>(body);
}
Result<BackendSessionResponse> read_backend_session_response(std::string_view body) {
  // The reader's error passes through without a label, which lets refresh_stored_login put "parse
  // desktop session refresh" in front of it.
  return from_json_text<BackendSessionResponse>(body);
}
Result<DesktopSessionResponse> read_desktop_session_response(std::string_view body) {
  return from_json_text<DesktopSessionResponse>(body);
}
Result<WebSessionTokenResponse> read_web_session_token_response(std::string_view body) {
  return from_json_text<WebSessionTokenResponse>(body);
}

std::string write_desktop_login_request(const DesktopLoginRequest& request) {
  JsonObjectWriter w;
  // The call order fixes the member order, and "source" is a constant instead of a request field.
  // Email "a", password "b" and device "d" give
  // {"email":"a","password":"b","source":"desktop","deviceId":"d"}. The text carries the password,
  // so it belongs in the request body and not in a log.
  w.field("email", request.email)
      .field("password", request.password)
      .field("source", "desktop")
      .field("deviceId", request.device_id);
  return w.str();
}

}  // namespace velmora::core
