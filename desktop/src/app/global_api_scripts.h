// The scripts the shell puts into every page: its own page interface (the global object
// `window.__VELMORA_SHELL__` with invoke, events and one member per module of operations), then the
// process component's and the updater component's additions.
//
// Transport the shell provides before these scripts run: `window.__VELMORA_IPC__.post(text)` sends
// one call as JSON {"id", "cmd", "args"}; the shell answers by calling
// `window.__VELMORA_IPC__.receive({"id", "ok", "value"})`, and runs a page callback (event handlers,
// download progress) with `receive({"callback", "value"})`. `window.__VELMORA_IPC__.assetOrigin` is
// the origin of the asset protocol, for `assetUrl(localPath)`.
#pragma once

#include <string>
#include <vector>

namespace velmora::desktop {

// Exactly three scripts, in the order shell, process, updater.
std::vector<std::string> global_api_scripts();

}  // namespace velmora::desktop
