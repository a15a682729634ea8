// The home server's status, built anew on every read from the tunnel service's state and three
// small files, and the writers of those files and of the public key reply.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "private_server_service/src/main/private_server_settings.h"

namespace velmora::private_server {

// The API's status record and its writer, as its contract describes them.
using home_server_contract::home_server_status_json;
using home_server_contract::HomeServerStatus;

// Never fails.
HomeServerStatus read_private_server_status(const PrivateServerSettings& settings);

// {"publicKey": ...}; the key pair is created on first use.
Result<nlohmann::json> get_private_server_public_key(const PrivateServerSettings& settings);

Status write_public_key_file(const std::filesystem::path& data_dir, const std::string& public_key);
Status write_server_state(const std::filesystem::path& data_dir, bool enabled);
Status write_relay_endpoint(const std::filesystem::path& data_dir, const std::string& endpoint);

// A small text file trimmed; none when missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_small_text(const std::filesystem::path& path);

}  // namespace velmora::private_server
