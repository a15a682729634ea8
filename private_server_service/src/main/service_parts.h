// Connects the service's hooks to the relay client, the LAN scanner and the peer statistics.
#pragma once

#include "private_server_service/src/main/private_server_settings.h"

namespace velmora::private_server {

// Fills every empty hook of `settings` with the real part. The LAN scanner lives as long as the
// process; with the scan switched off, the device list stays empty and nothing scans.
void attach_service_parts(PrivateServerSettings& settings);

}  // namespace velmora::private_server
