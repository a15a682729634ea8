// Who listens on a loopback port, as the kernel's socket diagnostics tell it: the desktop hands a
// service's token only to a listener of the user the services run as, never to another local user
// who took the port while the service was away.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "base/result.h"

namespace velmora::desktop {

// The owners of the TCP listeners that would take a connection to 127.0.0.1:`port` (bound to
// 127.0.0.1 or to every address, IPv4 or IPv6), one entry per listener.
Result<std::vector<uid_t>> loopback_listener_owners(uint16_t port);

// Passes when someone listens there and every such listener belongs to `owner`; otherwise the
// text says who does, and that the token was not sent.
Status check_loopback_listener(uint16_t port, uid_t owner);

}  // namespace velmora::desktop
