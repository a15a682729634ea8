// A TCP port on 127.0.0.1 for probes in tests: bound at once to a free port, listening only when asked,
// so a probe finds it open or refused as the test needs.
#pragma once

#include <cstdint>

namespace velmora::testing {

class LoopbackPort {
 public:
  LoopbackPort();
  ~LoopbackPort();
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  // Connections then wait in its queue; nothing accepts them.
  void listen();
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace velmora::testing
