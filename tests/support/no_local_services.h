// The desktop program's settings for its two local services when a test runs the program without
// them: a shared data folder of the test's own, with no token in it, and two closed loopback ports
// the test holds, so the program reaches neither the machine's services nor their tokens.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopback_port.h"

namespace velmora::testing {

class NoLocalServices {
 public:
  // `program_data` stands for ProgramData (its "VelmoraAI" folder is never made).
  explicit NoLocalServices(std::filesystem::path program_data) : program_data_(std::move(program_data)) {}

  // ProgramData, VELMORA_TUNNEL_SERVICE_URL and VELMORA_PRIVATE_SERVER_URL for the program's environment.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"ProgramData", program_data_.string()},
            {"VELMORA_TUNNEL_SERVICE_URL", "http://127.0.0.1:" + std::to_string(tunnel_.port())},
            {"VELMORA_PRIVATE_SERVER_URL", "http://127.0.0.1:" + std::to_string(private_server_.port())}};
  }

 private:
  std::filesystem::path program_data_;
  LoopbackPort tunnel_, private_server_;
};

}  // namespace velmora::testing
