// Entry of the VelmoraPelgrun service.
#include "service_common/src/service_entry.h"

int main(int argc, char** argv) {
  int refused = velmora::service::refuse_without_service_switch(argc, argv, "VelmoraPelgrun");
  if (refused >= 0) return refused;
  return 0;
}
