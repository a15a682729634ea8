// Everything the desktop program talks to, on 127.0.0.1, for a person trying the program locally
// (velmora_dev_backend) and for the end-to-end run: the main backend with one account, the drive
// service with a small tree of folders and files (uploads, downloads, renames and deletes kept in
// memory), VPN nodes with a latency probe and a provisioning reply, and the home-server routes.
//
//   velmora::testing::LocalBackend local("dev@velmora.test", "velmora-dev");
//   ... KOSSAM_MAIN_BACKEND_BASE_URL=local.backend.url() ...
#pragma once

#include <string>

#include "tests/support/fake_backend.h"
#include "tests/support/fake_drive_service.h"
#include "tests/support/loopback_server.h"

namespace velmora::testing {

// Answers the main backend's VPN, home-server and gallery routes, points drive sessions at `drive`
// and the VPN nodes' latency probes at `probe`.
void wire_local_backend(FakeBackend& backend, FakeDriveService& drive, LoopbackServer& probe);

// The drive's starting tree: three folders, three files.
void add_sample_drive_tree(FakeDriveService& drive);

struct LocalBackend {
  LocalBackend(const std::string& email, const std::string& password);

  FakeBackend backend;
  FakeDriveService drive;
  LoopbackServer probe;
};

}  // namespace velmora::testing
