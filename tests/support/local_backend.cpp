// The local backend's wiring: routes of the main backend a desktop program calls beyond sign-in.
#include "tests/support/local_backend.h"

#include <nlohmann/json.hpp>

namespace velmora::testing {

using nlohmann::json;

namespace {

// Puts canned 200 replies on the backend fake and links it to the other two servers by URL, so a
// program that knows just the backend's address is led on to the drive and the latency probe.
// LocalBackend's constructor runs the steps in order: the account, the routes, then the drive
// tree. Replies are fixed JSON, except the drive session, which is made per request from the
// backend's default reply.
void answer(FakeBackend& backend, const std::string& method, const std::string& path, const json& body) {
  backend.reply(method, path, 200, body.dump());
}

}  // namespace

// `drive` is kept by reference and asked for its address at each session request, while the
// probe's URL is copied into the node list here.
void wire_local_backend(FakeBackend& backend, FakeDriveService& drive, LoopbackServer& probe) {
  // The program registers its signing key with its first drive session, after the first signed
  // calls; signatures are still checked against the key once it is registered.
  backend.accept_unregistered_devices(true);
  // The drive session names the fake drive service instead of the backend's own address.
  backend.on("POST", "/api/kossam/desktop/session", [&backend, &drive](const BackendRequest& request) {
    auto reply = backend.default_reply(request);
    // A body that is not JSON parses to a discarded value instead of throwing, and then goes out
    // unchanged; JSON without desktopSession is only written out again.
    auto body = json::parse(reply.body, nullptr, false);
    if (body.is_object() && body.contains("desktopSession")) body["desktopSession"]["kossamBaseUrl"] = drive.base_url();
    if (!body.is_discarded()) reply.body = body.dump();
    return reply;
  });

  probe.reply("GET", "/ping", 204, "");
  answer(backend, "GET", "/api/vpn/nodes",
         json{{"nodes", json::array({{{"nodeId", "node-ams"}, {"name", "Amsterdam"}, {"country", "Netherlands"},
                                      {"latencyTestUrl", probe.url() + "/ping"}}})}});
  answer(backend, "POST", "/api/vpn/provision",
         json{{"data", {{"assignment", {{"id", "as-1"}, {"nodeId", "node-ams"}, {"peerId", "peer-1"},
                                        {"configText", "[Interface]\nPrivateKey = test-only\n"}}}}}});
  for (const char* route : {"/api/vpn/session/start", "/api/vpn/session/report", "/api/vpn/session/stop"})
    answer(backend, "POST", route, json{{"success", true}});

  answer(backend, "GET", "/api/home-server/discover", json{{"servers", json::array()}});
  answer(backend, "POST", "/api/home-server/register", json{{"success", true}, {"server", {{"peers", json::array()}}}});
  answer(backend, "DELETE", "/api/home-server/deregister", json{{"success", true}});
  answer(backend, "GET", "/api/home-server/pending-command", json{{"pending", nullptr}, {"peers", json::array()}});
  // Refusal arrives with status 200 here, so the caller has to read success in the body to notice
  // it.
  answer(backend, "POST", "/api/home-server/relay-auth-token", json{{"success", false}});
  answer(backend, "POST", "/api/home-server/local-devices", json{{"success", true}});
  answer(backend, "POST", "/api/home-server/connection-stats", json{{"success", true}});
  answer(backend, "GET", "/api/media-gallery/profile", json{{"success", true}, {"service", nullptr}});
}

void add_sample_drive_tree(FakeDriveService& drive) {
  drive.add_folder({"folder-documents", "Documents"});
  drive.add_folder({"folder-projects", "Projects", "folder-documents"});
  drive.add_folder({"folder-photos", "Photos"});
  // std::nullopt stands where the other two files name a folder id, so this file lies in no
  // folder.
  drive.add_file({"file-welcome", "Welcome.txt", std::nullopt, "Welcome to your Kossam drive.\n"});
  drive.add_file({"file-notes", "notes.md", "folder-projects", "# Notes\n\nKept in the local drive service.\n"});
  drive.add_file({"file-readme", "README.txt", "folder-photos", "Put photos here.\n"});
}

LocalBackend::LocalBackend(const std::string& email, const std::string& password) {
  backend.add_account(email, password);
  wire_local_backend(backend, drive, probe);
  add_sample_drive_tree(drive);
}

}  // namespace velmora::testing
