// What a service executable does when it is started without a service switch.
#pragma once

namespace velmora::service {

// Returns -1 when a service switch is present; otherwise prints why and returns the exit code.
int refuse_without_service_switch(int argc, char** argv, const char* service_name);

}  // namespace velmora::service
