// The drive, VPN, home server and gallery surfaces through a long action each: idle, working (the
// command held unanswered), done and failed; no second start while one runs, the error where the
// user acted, and the program's state read again when the window comes back.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { galleryStatus, homeServerStatus, latencies, peerStats, syncStatus, vpnStatus } from "./fixtures.mjs";
import { open, signedIn, useBrowser } from "./harness.mjs";

useBrowser();

const wide = { width: 1280, height: 860 };
// The page's clock reads a time that moves only when the test moves it (its timers still run), so an
// elapsed time on screen is what the test let pass, however slow the machine is.
const withClock = async (page) => {
  await page.clock.install();
  await page.clock.setFixedTime(Date.now());
};
/** Lets `ms` pass on the page's clock: the timers due run, and the time read moves on by exactly `ms`. */
async function advance(page, ms) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.fastForward(ms);
  await page.clock.setFixedTime(now + ms);
}
const nowIso = () => new Date().toISOString().replace(/\.\d+Z$/, "+00:00");

/** The card whose heading is `title`. */
const card = (page, title) => page.locator("section.card").filter({ has: page.getByRole("heading", { name: title, exact: true }) });

/** Clicks a button twice in a row: only one call of `command` may start. */
async function clickTwiceExpectOne(view, button, command) {
  await button.click();
  // Forced, so a button already off takes the click too (and ignores it); never skipped for taking long.
  await button.click({ force: true });
  await view.waitForCall(command);
  assert.equal(await view.count(command), 1, `${command} started twice`);
}

describe("drive", { concurrency: 1 }, () => {
  it("syncs: the button is off for the whole sync, the jobs show, and the result is read back", async () => {
    const view = await open("/index.html", signedIn({ hold: ["request_manual_sync"] }));
    const { page } = view;
    const drive = card(page, "Kossam drive");
    const syncNow = drive.getByRole("button", { name: "Sync now" });
    await drive.getByText("Up to date").waitFor();
    // The fixture's time was taken when the file loaded, before the pages were built.
    await drive.getByText(/^\d+ minutes ago$/).waitFor();
    await drive.getByText("1,284").waitFor();
    await drive.getByText("2 changes").waitFor();
    assert.equal(await syncNow.isEnabled(), true);
    await view.shot("drive-idle");

    await view.setReply("get_status", { ...syncStatus, state: "syncing", workerActive: true, activeJobs: 3, message: "Syncing Kossam…" });
    await clickTwiceExpectOne(view, syncNow, "request_manual_sync");
    await drive.getByText("Syncing · 3 jobs").waitFor();
    await drive.getByText("Syncing 3 jobs…").waitFor();
    assert.equal(await syncNow.isDisabled(), true);
    await view.shot("drive-working");

    await view.setReply("get_status", { ...syncStatus, lastSuccessfulSyncAt: nowIso(), localItemCount: 1285, pendingMutationCount: 0, message: "Kossam is up to date." });
    await view.settle("request_manual_sync", { value: null });
    await drive.getByText("just now").waitFor();
    await drive.getByText("1,285").waitFor();
    await drive.getByText("none", { exact: true }).waitFor();
    await page.waitForFunction(() => !document.querySelector("section.card button.btn-primary")?.disabled);
    await view.shot("drive-done");

    await view.setReply("get_status", { ...syncStatus, state: "error", message: "pull Kossam tree" });
    await syncNow.click();
    await view.settle("request_manual_sync", { error: "pull Kossam tree: GET /api/drive/tree returned 503" });
    await drive.getByRole("alert").filter({ hasText: "pull Kossam tree: GET /api/drive/tree returned 503" }).waitFor();
    await drive.getByText("Sync error").waitFor();
    assert.equal(await syncNow.isEnabled(), true);
    // The program refreshes the placeholders at the end of its sync; the page never asks for it.
    assert.equal(await view.count("start_windows_provider"), 0, "the page ordered the provider's refresh");
    await view.shot("drive-failed");
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  it("keeps Sync now off while a sync started elsewhere runs", async () => {
    const view = await open("/index.html", signedIn({ replies: { get_status: { ...syncStatus, state: "syncing", workerActive: true, activeJobs: 1 } } }));
    const drive = card(view.page, "Kossam drive");
    await drive.getByText("Syncing · 1 job").waitFor();
    assert.equal(await drive.getByRole("button", { name: "Sync now" }).isDisabled(), true);
    await view.close();
  });

  it("opens the drive folder and shows why it could not", async () => {
    const view = await open("/index.html", signedIn({ errors: { open_kossam_folder: "open Kossam folder: xdg-open exited with status 3" } }));
    const drive = card(view.page, "Kossam drive");
    await drive.getByRole("button", { name: "Open folder" }).click();
    await drive.getByRole("alert").filter({ hasText: "open Kossam folder: xdg-open exited with status 3" }).waitFor();
    assert.equal(await view.count("open_kossam_folder"), 1);
    await view.close();
  });

  it("shows a failed provider start with its text and tries again", async () => {
    const view = await open("/index.html", signedIn({ hold: ["start_windows_provider"] }));
    const { page } = view;
    const drive = card(page, "Kossam drive");
    await drive.getByText("Up to date").waitFor();
    assert.equal(await drive.locator(".provider-warning").count(), 0);
    await view.setReply("get_status", { ...syncStatus, providerRunning: false });
    await view.emitWhenHeard("provider-start-failed", "register sync root: Permission denied (os error 13)");
    await drive.getByText("The drive folder could not be connected: register sync root: Permission denied (os error 13)").waitFor();
    await view.shot("drive-provider-failed");

    const retry = drive.getByRole("button", { name: "Try again" });
    await clickTwiceExpectOne(view, retry, "start_windows_provider");
    assert.equal(await retry.isDisabled(), true);
    await view.settle("start_windows_provider", { error: "register sync root: Permission denied (os error 13)" });
    await drive.getByRole("alert").filter({ hasText: "register sync root: Permission denied (os error 13)" }).waitFor();

    await view.setReply("get_status", syncStatus);
    await retry.click();
    await view.settle("start_windows_provider", { value: null });
    await drive.locator(".provider-warning").waitFor({ state: "detached" });
    await view.close();
  });

  it("drops a start failure once the folder is connected, and shows Syncing from the click on", async () => {
    const view = await open("/index.html", signedIn({ hold: ["request_manual_sync"], replies: { get_status: { ...syncStatus, providerRunning: false } } }));
    const drive = card(view.page, "Kossam drive");
    await view.emitWhenHeard("provider-start-failed", "mount the drive folder: fuse: device not found");
    await drive.getByText(/could not be connected: mount the drive folder/).waitFor();

    // Sync now mounts the folder again; the status still reads idle while the click's sync starts.
    await view.setReply("get_status", syncStatus);
    await drive.getByRole("button", { name: "Sync now" }).click();
    await drive.getByText("Syncing", { exact: true }).waitFor();
    assert.equal(await drive.getByText("Up to date").count(), 0);
    await drive.locator(".provider-warning").waitFor({ state: "detached" });
    await view.settle("request_manual_sync", { value: null });
    await drive.getByText("Up to date").waitFor();
    await view.close();
  });
});

describe("VPN", { concurrency: 1 }, () => {
  const connected = { ...vpnStatus, state: "connected", connected: true, message: "Pelgrun is connected.", connectedNodeId: "ams-1", assignment: { id: "as-1", nodeId: "ams-1", peerId: "peer-1" } };

  it("connects: progress with the time waited for the whole connect, then the node named", async () => {
    const view = await open("/index.html", signedIn({ hold: ["connect_vpn"], replies: { measure_vpn_node_latency: latencies } }), undefined, withClock);
    const { page } = view;
    const vpn = card(page, "Pelgrun VPN");
    await vpn.getByText("18 ms").waitFor();
    await vpn.getByText("no answer").waitFor();
    await vpn.getByText("Off", { exact: true }).waitFor();
    await view.shot("vpn-idle");

    const connect = vpn.getByRole("button", { name: "Connect", exact: true });
    await clickTwiceExpectOne(view, connect, "connect_vpn");
    await vpn.getByText("Connecting to Amsterdam…").waitFor();
    await vpn.locator(".badge").filter({ hasText: "Connecting" }).waitFor();
    assert.equal(await connect.isDisabled(), true);
    await advance(page, 65_000);
    await vpn.locator(".elapsed").filter({ hasText: /^\s*1:05$/ }).waitFor();
    await vpn.getByText("Connecting to Amsterdam…").waitFor();
    await view.shot("vpn-working");

    await view.settle("connect_vpn", { value: connected });
    await vpn.getByText("Connected to Amsterdam").waitFor();
    await vpn.locator(".activity").waitFor({ state: "detached" });
    await vpn.getByRole("button", { name: "Disconnect" }).waitFor();
    await view.shot("vpn-done");
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  it("shows a failed connect where the user clicked and lets them try again", async () => {
    const view = await open("/index.html", signedIn({ hold: ["connect_vpn"], replies: { measure_vpn_node_latency: latencies } }));
    const vpn = card(view.page, "Pelgrun VPN");
    await vpn.getByText("18 ms").waitFor();
    const connect = vpn.getByRole("button", { name: "Connect", exact: true });
    await connect.click();
    await view.settle("connect_vpn", { error: "start Pelgrun tunnel: tunnel service request timed out" });
    await vpn.getByRole("alert").filter({ hasText: "start Pelgrun tunnel: tunnel service request timed out" }).waitFor();
    assert.equal(await connect.isEnabled(), true);
    assert.equal(await vpn.locator(".activity").count(), 0);
    await view.shot("vpn-failed");
    await view.close();
  });

  it("disconnects with progress, and reads the state and latencies again when the widget is shown", async () => {
    const view = await open("/index.html", signedIn({ hold: ["disconnect_vpn"], replies: { get_vpn_status: connected, measure_vpn_node_latency: latencies } }));
    const { page } = view;
    const vpn = card(page, "Pelgrun VPN");
    await vpn.getByText("Connected to Amsterdam").waitFor();
    await vpn.getByText("18 ms").waitFor();
    const disconnect = vpn.getByRole("button", { name: "Disconnect" });
    await clickTwiceExpectOne(view, disconnect, "disconnect_vpn");
    await vpn.getByText("Disconnecting…").waitFor();
    assert.equal(await disconnect.isDisabled(), true);
    await view.settle("disconnect_vpn", { value: vpnStatus });
    await vpn.getByRole("button", { name: "Connect", exact: true }).waitFor();

    // Connected meanwhile by start-up auto-connect, seen when the widget comes back.
    const statusReads = await view.count("get_vpn_status");
    const probes = await view.count("measure_vpn_node_latency");
    await view.setReply("get_vpn_status", { ...connected, connectedNodeId: "fra-1" });
    await view.emit("widget-shown", {});
    await vpn.getByText("Connected to Frankfurt").waitFor();
    assert.ok((await view.count("get_vpn_status")) > statusReads);
    await page.waitForFunction((before) => window.__velmoraMock.calls.filter((call) => call.command === "measure_vpn_node_latency").length >= before + 3, probes);
    await view.close();
  });

  it("measures once more when the widget is shown while a round of latency probes is under way", async () => {
    const view = await open("/index.html", signedIn({ hold: ["measure_vpn_node_latency"] }));
    const { page } = view;
    const vpn = card(page, "Pelgrun VPN");
    const probe = (latencyMs) => ({ value: { reachable: true, latencyMs, error: null } });
    await page.waitForFunction(() => window.__velmoraMock.heldCount("measure_vpn_node_latency") === 3);
    await vpn.getByText("measuring…").waitFor();

    // Shown twice while the first round waits for its answers; each show reaches the card (it reads the status).
    for (let show = 0; show < 2; show++) {
      const reads = await view.count("get_vpn_status");
      await view.emitWhenHeard("widget-shown", {});
      await page.waitForFunction((before) => window.__velmoraMock.calls.filter((call) => call.command === "get_vpn_status").length > before, reads);
    }
    assert.equal(await view.count("measure_vpn_node_latency"), 3, "a second round ran beside the first");

    // The round the shows found under way ends: one more round starts, one for both shows.
    for (const ms of [40, 41, 42]) await view.settle("measure_vpn_node_latency", probe(ms));
    await view.replied("measure_vpn_node_latency", 3);
    assert.equal(await view.count("measure_vpn_node_latency"), 6, "the shows during the first round were not measured");
    await vpn.getByText("measuring…").waitFor();

    // The card shows the later round's answers, and measures nothing more.
    for (const ms of [12, 13, 14]) await view.settle("measure_vpn_node_latency", probe(ms));
    await vpn.getByText("picked by latency").waitFor();
    for (const shown of ["12 ms", "13 ms", "14 ms"]) await vpn.getByText(shown).waitFor();
    assert.equal(await vpn.getByText("40 ms").count(), 0);
    await view.replied("measure_vpn_node_latency", 6);
    assert.equal(await view.count("measure_vpn_node_latency"), 6);
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  it("shows a connect under way in the service as working", async () => {
    const view = await open("/index.html", signedIn({ replies: { get_vpn_status: { ...vpnStatus, state: "reconnecting", reconnecting: true, message: "Pelgrun is connecting." } } }));
    const vpn = card(view.page, "Pelgrun VPN");
    await vpn.locator(".activity").filter({ hasText: "Connecting…" }).waitFor();
    await view.close();
  });

  it("keeps the auto-connect choice through set_vpn_preferences and shows a failed save", async () => {
    const view = await open("/index.html", signedIn({ replies: { set_vpn_preferences: { autoConnectOnLogin: true, selectedNodeId: null } } }));
    const vpn = card(view.page, "Pelgrun VPN");
    // The switch is off until the status is read: a click before it is lost.
    await vpn.getByText("Pelgrun is off.").waitFor();
    await vpn.getByText("Connect at start-up").click();
    await view.waitForCall("set_vpn_preferences");
    // The switch follows the saved reply, which lands after the call.
    await vpn.getByRole("checkbox", { name: "Connect at start-up", checked: true }).waitFor();
    await view.page.evaluate(() => window.__velmoraMock.setError("set_vpn_preferences", "Read-only file system (os error 30)"));
    await vpn.getByText("Connect at start-up").click();
    await vpn.getByRole("alert").filter({ hasText: "Read-only file system (os error 30)" }).waitFor();
    const saves = (await view.calls()).filter((call) => call.command === "set_vpn_preferences").map((call) => call.args);
    assert.deepEqual(saves, [{ request: { autoConnectOnLogin: true, selectedNodeId: null } }, { request: { autoConnectOnLogin: false, selectedNodeId: null } }]);
    await view.close();
  });
});

describe("home server", { concurrency: 1 }, () => {
  const off = { ...homeServerStatus, enabled: false, tunnelState: "Stopped", relayEndpoint: null, peerCount: 0 };

  it("widget: turning it on shows progress until the program answers, and its error when it fails", async () => {
    const view = await open("/index.html", signedIn({ hold: ["enable_home_server"], replies: { get_home_server_status: off } }));
    const home = card(view.page, "Zendral home server");
    const toggle = home.getByLabel("Let your other devices reach this computer");
    await home.getByText("Off", { exact: true }).waitFor();
    await home.getByText("Let your other devices reach this computer").click();
    await home.getByText("Starting Zendral…").waitFor();
    assert.equal(await toggle.isDisabled(), true);
    await view.shot("home-widget-working");
    await view.settle("enable_home_server", { value: homeServerStatus });
    await home.getByText("On", { exact: true }).waitFor();
    await home.locator(".activity").waitFor({ state: "detached" });

    await view.page.evaluate(() => window.__velmoraMock.setError("disable_home_server", "deregister home server: backend returned 500"));
    await home.getByText("Reachable from your other devices").click();
    await home.getByRole("alert").filter({ hasText: "deregister home server: backend returned 500" }).waitFor();
    assert.equal(await view.count("enable_home_server"), 1);
    await view.close();
  });

  it("dashboard: enable with the program's activity label, peers in words, devices with type and maker", async () => {
    const view = await open("/react-app/index.html#/app/home-server", signedIn({ hold: ["enable_home_server"], replies: { get_home_server_status: off } }), wide, withClock);
    const { page } = view;
    const status = card(page, "Zendral home server");
    await status.getByText("Off", { exact: true }).waitFor();
    await page.getByText("ada-phone").waitFor();
    const phone = page.getByRole("row").filter({ hasText: "ada-phone" });
    await phone.getByText(/^\d+ minutes ago$/).waitFor();
    await phone.getByText("↑ 1.5 MB · ↓ 7.0 MB").waitFor();
    await page.getByRole("row").filter({ hasText: "ada-laptop" }).getByText("never").waitFor();
    const pi = page.getByRole("row").filter({ hasText: "pi.lan" });
    await pi.getByText("Single-board computer").waitFor();
    await pi.getByText("Raspberry Pi").waitFor();
    await view.shot("home-dashboard-idle");

    await status.getByText("Let my other devices reach this computer").click();
    await view.emitWhenHeard("home-server-activity", { label: "Starting Zendral…" });
    await status.getByText("Starting Zendral…").waitFor();
    assert.equal(await status.getByLabel("Let my other devices reach this computer").isDisabled(), true);
    await advance(page, 12_000);
    await status.locator(".elapsed").filter({ hasText: /^\s*0:12$/ }).waitFor();
    await view.shot("home-dashboard-working");
    await view.setReply("get_home_server_status", homeServerStatus);
    await view.settle("enable_home_server", { value: homeServerStatus });
    await view.emit("home-server-activity", { label: "" });
    await status.getByText("On", { exact: true }).waitFor();
    await status.locator(".activity").waitFor({ state: "detached" });
    await view.shot("home-dashboard-done");
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  it("dashboard: shows an enable started in another window as working", async () => {
    const view = await open("/react-app/index.html#/app/home-server", signedIn(), wide);
    const status = card(view.page, "Zendral home server");
    await status.getByText("On", { exact: true }).waitFor();
    await view.emitWhenHeard("home-server-activity", { label: "Stopping Zendral…" });
    await status.getByText("Stopping Zendral…").waitFor();
    assert.equal(await status.getByLabel("Let my other devices reach this computer").isDisabled(), true);
    const reads = await view.count("get_home_server_status");
    await view.emit("home-server-activity", { label: "" });
    await status.locator(".activity").waitFor({ state: "detached" });
    await view.page.waitForFunction((before) => window.__velmoraMock.calls.filter((call) => call.command === "get_home_server_status").length > before, reads);
    await view.close();
  });

  it("dashboard: a status read begun before the enable's answer does not undo it", async () => {
    const view = await open("/react-app/index.html#/app/home-server", signedIn({ hold: ["get_home_server_status", "enable_home_server"] }), wide);
    const { page } = view;
    const status = card(page, "Zendral home server");
    await view.waitForCall("get_home_server_status");
    await view.settle("get_home_server_status", { value: off });
    await status.getByText("Off", { exact: true }).waitFor();
    await status.getByText("Let my other devices reach this computer").click();
    await view.waitForCall("enable_home_server");
    // The window comes back while the enable runs: a read goes out and is answered late, with the old state.
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForFunction(() => window.__velmoraMock.heldCount("get_home_server_status") === 1);
    await view.settle("enable_home_server", { value: homeServerStatus });
    await status.getByText("On", { exact: true }).waitFor();
    await view.settle("get_home_server_status", { value: off });
    await page.waitForFunction(() => window.__velmoraMock.heldCount("get_home_server_status") === 0);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
    assert.equal(await status.getByText("On", { exact: true }).count(), 1);
    await view.close();
  });

  it("dashboard: adds and removes peers with the service's error text, rescans, and reads all again when shown", async () => {
    const view = await open("/react-app/index.html#/app/home-server", signedIn({ hold: ["add_home_server_peer"], errors: { remove_home_server_peer: "peer not found" } }), wide);
    const { page } = view;
    await page.getByText("ada-phone").waitFor();
    await page.getByLabel("Device public key").fill("not-a-key");
    await page.getByLabel("User").fill("ada-tablet");
    const add = page.getByRole("button", { name: "Add device" });
    await clickTwiceExpectOne(view, add, "add_home_server_peer");
    assert.equal(await add.isDisabled(), true);
    await view.settle("add_home_server_peer", { error: "publicKey must be 44 characters of Base64" });
    const form = page.locator("form");
    await form.getByRole("alert").filter({ hasText: "publicKey must be 44 characters of Base64" }).waitFor();
    await view.shot("home-dashboard-failed");
    const addCall = (await view.calls()).find((call) => call.command === "add_home_server_peer");
    assert.deepEqual(addCall.args, { publicKey: "not-a-key", userId: "ada-tablet", wgIp: null });

    const tablet = { publicKey: "Yb2Qm4pW2xR9vB1nC6yL0kJ3hG8fD5sA2eU7iO4tY1M=", userId: "ada-tablet", wgIp: "10.100.0.4", lastHandshakeAt: null, bytesSent: 0, bytesReceived: 0, endpointPublicIp: null };
    await view.setReply("get_home_server_peer_stats", { peers: [...peerStats.peers, tablet] });
    await page.getByLabel("Device public key").fill(tablet.publicKey);
    await add.click();
    await view.settle("add_home_server_peer", { value: { userId: "ada-tablet", publicKey: tablet.publicKey, wgIp: "10.100.0.4", addedAt: nowIso() } });
    await page.getByText("10.100.0.4").waitFor();
    assert.equal(await page.getByLabel("Device public key").inputValue(), "");

    await page.getByRole("row").filter({ hasText: "ada-laptop" }).getByRole("button", { name: "Remove" }).click();
    await page.getByRole("alert").filter({ hasText: "peer not found" }).waitFor();

    const devices = card(page, "On your home network");
    await view.setReply("get_local_devices", { devices: [{ deviceType: "Printer", hostname: "printer.lan", ip: "192.168.1.30", isLocalHost: false, isOnline: true, mac: "00-00-48-11-22-33", state: "reachable", vendor: "Seiko Epson" }] });
    await devices.getByRole("button", { name: "Rescan" }).click();
    await devices.getByText("Seiko Epson").waitFor();

    const reads = { status: await view.count("get_home_server_status"), peers: await view.count("get_home_server_peer_stats") };
    await view.setReply("get_home_server_status", { ...homeServerStatus, peerCount: 3 });
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await card(page, "Zendral home server").getByText("3", { exact: true }).waitFor();
    assert.ok((await view.count("get_home_server_status")) > reads.status);
    assert.ok((await view.count("get_home_server_peer_stats")) > reads.peers);
    await view.close();
  });
});

describe("media gallery", { concurrency: 1 }, () => {
  const installed = { ...galleryStatus, installed: true, prepared: true, running: true, installState: "running", dockerAvailable: true, dockerMessage: "Docker version 27.3.1; Docker Compose version v2.29.7", canStart: false, canOpen: true, message: "Media Gallery is running." };
  const stopped = { ...installed, running: false, installState: "installed", canStart: true, message: "Media Gallery is installed but not running." };

  it("installs: working with the elapsed time for many minutes, one install at a time, then running", async () => {
    const view = await open("/react-app/index.html#/app/media-gallery", signedIn({ hold: ["install_media_gallery"] }), wide, withClock);
    const { page } = view;
    const gallery = card(page, "Gallery");
    await gallery.getByText("Not installed").waitFor();
    assert.equal(await gallery.getByRole("button", { name: "Open gallery" }).isDisabled(), true);
    await view.shot("gallery-idle");

    const install = gallery.getByRole("button", { name: "Install" });
    await clickTwiceExpectOne(view, install, "install_media_gallery");
    await gallery.getByText("Installing Media Gallery…").waitFor();
    await advance(page, 12 * 60_000 + 5_000);
    await gallery.locator(".elapsed").filter({ hasText: /^\s*12:05$/ }).waitFor();
    assert.equal(await install.isDisabled(), true);
    // Coming back to the window mid-install neither loses the progress nor starts anything.
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await gallery.getByText("Installing Media Gallery…").waitFor();
    await view.shot("gallery-working");

    await view.settle("install_media_gallery", { value: installed });
    await gallery.getByText("Running", { exact: true }).waitFor();
    await gallery.getByText("Media Gallery is running.").waitFor();
    await gallery.locator(".activity").waitFor({ state: "detached" });
    assert.equal(await gallery.getByRole("button", { name: "Open gallery" }).isEnabled(), true);
    await view.shot("gallery-done");
    assert.equal(await view.count("install_media_gallery"), 1);
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  it("shows a failed install with its text where the user clicked", async () => {
    const view = await open("/react-app/index.html#/app/media-gallery", signedIn({ hold: ["install_media_gallery"] }), wide);
    const gallery = card(view.page, "Gallery");
    await gallery.getByRole("button", { name: "Install" }).click();
    await view.settle("install_media_gallery", { error: "Media Gallery started installing, but it was not ready before the setup timeout." });
    await gallery.getByRole("alert").filter({ hasText: "Media Gallery started installing, but it was not ready before the setup timeout." }).waitFor();
    assert.equal(await gallery.getByRole("button", { name: "Install" }).isEnabled(), true);
    await view.shot("gallery-failed");
    await view.close();
  });

  it("says what is wrong with Docker and what Install will do, and gives no loopback address as the home network's", async () => {
    const broken = { ...galleryStatus, dockerMessage: "docker exited with status Some(0); docker compose exited with status Some(125)" };
    const view = await open("/react-app/index.html#/app/media-gallery", signedIn({ replies: { get_media_gallery_status: broken } }), wide);
    const gallery = card(view.page, "Gallery");
    await gallery.getByText(/"docker compose" did not work for this account \(it ended with status 125\)/).waitFor();
    await gallery.getByText(/Install sets up Docker first/).waitFor();
    await gallery.getByText(/has no home-network address/).waitFor();
    assert.equal(await gallery.getByText(/Some\(/).count(), 0);
    // Loopback only as the address on this computer.
    assert.equal(await gallery.getByText("http://127.0.0.1:2283", { exact: true }).count(), 1);
    await view.shot("gallery-docker-not-ready");

    await view.setReply("get_media_gallery_status", { ...installed, lanUrl: "http://192.168.1.42:2283" });
    await view.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await gallery.getByText("http://192.168.1.42:2283").waitFor();
    assert.equal(await gallery.getByText(/Install sets up Docker first/).count(), 0);
    await view.close();
  });

  it("starts an installed gallery, opens its window, and reads the state again when shown", async () => {
    const view = await open("/react-app/index.html#/app/media-gallery", signedIn({ hold: ["start_media_gallery"], replies: { get_media_gallery_status: stopped, open_media_gallery: installed } }), wide);
    const { page } = view;
    const gallery = card(page, "Gallery");
    await gallery.getByText("Media Gallery is installed but not running.").waitFor();
    const start = gallery.getByRole("button", { name: "Start" });
    await clickTwiceExpectOne(view, start, "start_media_gallery");
    await gallery.getByText("Starting Media Gallery…").waitFor();
    assert.equal(await gallery.getByRole("button", { name: "Open gallery" }).isDisabled(), true);
    await view.settle("start_media_gallery", { value: installed });
    await gallery.getByText("Running", { exact: true }).waitFor();

    await gallery.getByRole("button", { name: "Open gallery" }).click();
    await view.waitForCall("open_media_gallery");
    assert.deepEqual((await view.calls()).find((call) => call.command === "open_media_gallery").args, {});
    // The window comes back after the open has answered, not while it still runs.
    await gallery.locator(".activity").waitFor({ state: "detached" });

    await view.setReply("get_media_gallery_status", stopped);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await gallery.getByText("Media Gallery is installed but not running.").waitFor();
    await view.close();
  });
});
