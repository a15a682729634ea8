// The real provider on the FUSE drive folder, its placeholders served by one generated object from a
// loopback server, for the mount's read benchmarks.
#pragma once

#include <algorithm>
#include <memory>
#include <string>

#include "core/src/digest/sha256.h"
#include "platform/fuse/fuse_cloud_files.h"
#include "tests/provider/provider_world.h"
#include "tests/support/loopback_server.h"

namespace velmora::bench {

// The object's bytes from `offset`: a page-sized pattern, so they are never all zero and the server
// holds no copy of the object.
inline std::string object_chunk(size_t offset, size_t length) {
  std::string chunk(std::min<size_t>(length, 1 << 20), '\0');
  for (size_t i = 0; i < chunk.size(); i += 4096) chunk[i] = static_cast<char>((offset + i) >> 12);
  return chunk;
}

inline void serve_object(velmora::testing::LoopbackServer& server, const std::string& path, int64_t size) {
  server.on("GET", path, [size](const velmora::testing::RecordedRequest&, httplib::Response& reply) {
    reply.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 const std::string chunk = object_chunk(offset, length);
                                 return sink.write(chunk.data(), chunk.size());
                               });
  });
}

// The SHA-256 the service lists for the object, so the download checks it as it would any file.
inline std::string object_sha256(int64_t size) {
  core::Sha256Stream digest;
  for (int64_t at = 0; at < size;) {
    const std::string chunk = object_chunk(static_cast<size_t>(at), static_cast<size_t>(size - at));
    digest.update(chunk.data(), chunk.size());
    at += static_cast<int64_t>(chunk.size());
  }
  return digest.finish();
}

// `files` placeholders "big-<n>.bin" of `size` bytes each, listed with the object's digest, all served
// by "/object".
struct MountedDrive {
  provider::testing::ProviderWorld world;
  velmora::testing::LoopbackServer server;
  std::shared_ptr<platform::FuseCloudFiles> fuse;
  std::string error;

  MountedDrive(int files, int64_t size) {
    if (auto reason = platform::fuse_unavailable_reason()) {
      error = *reason;
      return;
    }
    fuse = std::make_shared<platform::FuseCloudFiles>(world.registration_folder(), backing_folder());
    world.use_layer(fuse);
    world.keep_drive_session(server.url());
    serve_object(server, "/object", size);
    const std::string sha256 = object_sha256(size);
    for (int i = 0; i < files; ++i) {
      const std::string id = "big-" + std::to_string(i);
      core::KossamFile file;
      file.id = id;
      file.display_name = id + ".bin";
      file.size_bytes = size;
      file.sha256 = sha256;
      if (!core::upsert_file_item(world.core->database, std::span(&file, 1)).ok() ||
          !core::rebuild_relative_paths(world.core->database).ok()) {
        error = "cannot list the files";
        return;
      }
      server.reply("POST", "/desktop/user/files/" + id + "/download", 200,
                   R"({"fileId":")" + id + R"(","fallbackAvailable":false,"download":{"provider":"wasabi","method":"GET","url":")" +
                       server.url() + R"(/object","expiresInSeconds":300}})");
    }
    if (auto failed = world.start()) error = "provider start failed: " + *failed;
  }
  ~MountedDrive() {
    provider::disconnect_provider(*world.state);
    world.use_layer(world.in_process);
  }
  std::filesystem::path backing_folder() const { return world.core->config.data_dir / "drive-backing"; }
  std::filesystem::path mounted(int n) const { return world.drive_root() / ("big-" + std::to_string(n) + ".bin"); }
  std::filesystem::path backing(int n) const { return backing_folder() / ("big-" + std::to_string(n) + ".bin"); }
};

}  // namespace velmora::bench
