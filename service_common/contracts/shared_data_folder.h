// Where both loopback APIs' token files lie: the services' shared data folder, by the name the
// services make it under the machine-wide program data folder and the desktop looks for it.
#pragma once

namespace velmora::shared_data_contract {

inline constexpr const char* kFolderName = "VelmoraAI";

}  // namespace velmora::shared_data_contract
