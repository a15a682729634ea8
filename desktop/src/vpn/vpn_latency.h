// How quickly a VPN node answers: five timed GETs of its latency-test URL, one after another.
#pragma once

#include <string>

#include "desktop/src/vpn/vpn_records.h"

namespace velmora::desktop::vpn {

// Never fails: reachable with the best 2xx time in milliseconds, or unreachable with the last
// attempt's error ("missing_latency_url" for a blank URL, "http_<status>", or the client's text).
VpnNodeLatency measure_node_latency(std::string url);

}  // namespace velmora::desktop::vpn
