// Keeps proxies named in the environment out of tests' traffic to 127.0.0.1.
#pragma once

namespace velmora::testing {

// Adds 127.0.0.1, localhost and ::1 to NO_PROXY / no_proxy. It already runs before main in every
// binary whose tests use the loopback servers; calling it again does nothing.
void keep_loopback_off_proxies();

}  // namespace velmora::testing
