// The built pages in headless Chromium against a mocked command bridge: every surface renders, the
// dashboard's first route and log calls, and a failing command's text reaches the user.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { backend, latencies, signedInReplies, signedOutStatus } from "./fixtures.mjs";
import { open, signedIn, useBrowser } from "./harness.mjs";

useBrowser();

describe("widget front end (/index.html)", { concurrency: 1 }, () => {
  it("shows the widget with drive, VPN and home server for a signed-in user", async () => {
    const view = await open("/index.html", signedIn({ replies: { measure_vpn_node_latency: latencies } }));
    const { page } = view;
    assert.equal(await page.title(), "Kossam");
    assert.equal(await page.locator("main#app").count(), 1);
    await page.getByRole("heading", { name: "Kossam drive" }).waitFor();
    await page.getByRole("heading", { name: "Pelgrun VPN" }).waitFor();
    await page.getByRole("heading", { name: "Zendral home server" }).waitFor();
    await page.getByText("Ada Lovelace · Pro").waitFor();
    // Every probe has answered before the order is read: each answer moves its node.
    await page.getByText("18 ms").waitFor();
    await page.getByText("31 ms").waitFor();
    await page.getByText("no answer").waitFor();
    // Fastest first: Amsterdam (18 ms) before Frankfurt (31 ms); the node without an answer last.
    const names = await page.locator(".node .node-name").allInnerTexts();
    assert.deepEqual(names.map((text) => text.split("\n")[0]), ["Fastest location", "Amsterdam", "Frankfurt", "New York"]);
    await view.waitForCall("set_widget_content_height");
    const heights = (await view.calls()).filter((call) => call.command === "set_widget_content_height");
    assert.ok(heights.every((call) => Number.isInteger(call.args.contentHeight) && call.args.contentHeight > 0), JSON.stringify(heights));
    assert.equal((await view.calls()).some((call) => call.command === "set_side_tab_content_height"), false);
    await view.shot("widget");
    assert.deepEqual(view.offHost, []);
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  it("connects the VPN to the fastest node and saves the chosen node", async () => {
    const connected = { ...signedInReplies.get_vpn_status, state: "connected", connected: true, message: "Pelgrun is connected.", connectedNodeId: "ams-1" };
    const view = await open("/index.html", signedIn({ replies: { measure_vpn_node_latency: latencies, connect_vpn: connected, set_vpn_preferences: { autoConnectOnLogin: true, selectedNodeId: null } } }));
    const { page } = view;
    await page.getByText("18 ms").waitFor();
    await page.getByText("31 ms").waitFor();
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await view.waitForCall("connect_vpn");
    const connect = (await view.calls()).find((call) => call.command === "connect_vpn");
    assert.deepEqual(connect.args, { request: { selectedNodeId: "ams-1", latencyMs: 18, selectionMode: "fastest" } });
    await page.getByRole("button", { name: "Disconnect" }).waitFor();
    await page.getByText("Pelgrun is connected.").waitFor();
    await page.getByText("Connected to Amsterdam").waitFor();
    await page.getByText("Connect at start-up").click();
    await view.waitForCall("set_vpn_preferences");
    const saved = (await view.calls()).find((call) => call.command === "set_vpn_preferences");
    assert.deepEqual(saved.args, { request: { autoConnectOnLogin: true, selectedNodeId: null } });
    await view.close();
  });

  it("shows the error text of a failing command", async () => {
    const view = await open(
      "/index.html",
      signedIn({ errors: { request_manual_sync: "push Kossam mutations: upload report.pdf returned an error", enable_home_server: "Velmora home server service is not running" }, replies: { get_home_server_status: { ...signedInReplies.get_home_server_status, enabled: false, tunnelState: "Missing" } } }),
    );
    const { page } = view;
    await page.getByRole("button", { name: "Sync now" }).click();
    await page.getByRole("alert").filter({ hasText: "push Kossam mutations: upload report.pdf returned an error" }).waitFor();
    await page.getByText("Let your other devices reach this computer").click();
    await page.getByRole("alert").filter({ hasText: "Velmora home server service is not running" }).waitFor();
    await view.shot("widget-errors");
    await view.close();
  });

  it("asks a signed-out user to sign in and shows why a sign-in failed", async () => {
    const view = await open("/index.html", { replies: { ...signedInReplies, get_status: signedOutStatus }, errors: { login: "desktop login returned an error" } });
    const { page } = view;
    await page.getByRole("heading", { name: "Sign in to Velmora AI" }).waitFor();
    await page.getByText("Sign in to start Kossam sync.").waitFor();
    await page.getByLabel("Email").fill("ada@example.com");
    await page.getByLabel("Password").fill("correct horse");
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByRole("alert").filter({ hasText: "desktop login returned an error" }).waitFor();
    const login = (await view.calls()).find((call) => call.command === "login");
    assert.deepEqual(login.args, { request: { email: "ada@example.com", password: "correct horse" } });
    await view.shot("widget-signed-out");
    await view.close();
  });

  it("shows the widget for a surface value it does not know", async () => {
    const view = await open("/index.html?surface=dashboard", signedIn());
    await view.page.getByRole("heading", { name: "Kossam drive" }).waitFor();
    await view.close();
  });

  it("shows the side-tab button, which toggles the popover", async () => {
    const view = await open("/index.html?surface=side-tab-button", signedIn(), { width: 48, height: 48 });
    const { page } = view;
    const button = page.getByRole("button", { name: "Velmora AI" });
    await button.waitFor();
    await view.shot("side-tab-button");
    await button.click();
    await view.waitForCall("toggle_side_tab_popover");
    const names = (await view.calls()).map((call) => call.command);
    assert.equal(names.includes("start_side_tab_drag"), false);
    assert.equal(names.includes("set_widget_content_height"), false);
    await view.close();
  });

  it("starts a system drag when the side-tab button is dragged", async () => {
    const view = await open("/index.html?surface=side-tab-button", signedIn({ errors: { toggle_side_tab_popover: "Side tab popover window is not available" } }), { width: 48, height: 48 });
    const { page } = view;
    // The button is drawn after the page loads: a press before it would land on nothing.
    await page.getByRole("button", { name: "Velmora AI" }).waitFor();
    await page.mouse.move(24, 24);
    await page.mouse.down();
    await page.mouse.move(34, 30, { steps: 3 });
    await page.mouse.up();
    await view.waitForCall("finish_side_tab_drag");
    const names = (await view.calls()).map((call) => call.command);
    assert.deepEqual(names.filter((name) => name.includes("side_tab")), ["start_side_tab_drag", "finish_side_tab_drag"]);
    // A failed toggle shows on the button itself.
    await page.mouse.click(24, 24);
    await page.getByRole("button", { name: "Velmora AI: Side tab popover window is not available" }).waitFor();
    await view.close();
  });

  it("shows the side-tab popover, reports its height and hides on request", async () => {
    const view = await open("/index.html?surface=side-tab-popover", signedIn(), { width: 450, height: 720 });
    const { page } = view;
    await page.getByRole("heading", { name: "Kossam drive" }).waitFor();
    await page.getByRole("heading", { name: "Pelgrun VPN" }).waitFor();
    await view.waitForCall("set_side_tab_content_height", (call) => Number.isInteger(call.args.contentHeight) && call.args.contentHeight > 100);
    await view.shot("side-tab-popover");
    assert.equal(await view.emit("side-tab-popover-hide-request", {}), 1);
    await view.waitForCall("hide_side_tab_popover");
    await page.getByRole("button", { name: "Close" }).click();
    const hides = (await view.calls()).filter((call) => call.command === "hide_side_tab_popover");
    assert.ok(hides.length >= 1);
    assert.equal((await view.calls()).some((call) => call.command === "set_widget_content_height"), false);
    await view.close();
  });

  it("follows the busy label of the home server and the account of the dashboard cache", async () => {
    const view = await open("/index.html", signedIn());
    const { page } = view;
    await page.getByRole("heading", { name: "Zendral home server" }).waitFor();
    await page.waitForFunction(() => window.__velmoraMock.listenerCount("home-server-activity") > 0);
    await view.emit("home-server-activity", { label: "Starting Zendral…" });
    await page.getByText("Starting Zendral…").waitFor();
    await view.emit("home-server-activity", { label: "" });
    await page.getByText("Starting Zendral…").waitFor({ state: "detached" });
    await view.emit("dashboard-cache-updated", { accountSummary: { data: { profile: { displayName: "Grace Hopper" }, billing: { planName: "Family" } }, updatedAt: "2026-12-14T08:00:00+00:00" } });
    await page.getByText("Grace Hopper · Family").waitFor();
    await view.close();
  });
});

describe("dashboard front end (/react-app/index.html)", { concurrency: 1 }, () => {
  const routeOf = (page) => page.evaluate(() => window.location.pathname + window.location.hash);

  it("logs that the HTML loaded before anything else, then starts on the default route", async () => {
    const view = await open("/react-app/index.html", signedIn(), { width: 1280, height: 860 });
    const { page } = view;
    assert.equal(await page.title(), "Velmora AI");
    await page.getByRole("heading", { name: "Overview" }).waitFor();
    const calls = await view.calls();
    assert.equal(calls[0].command, "report_client_log");
    assert.equal(calls[0].args.request.level, "INFO");
    assert.equal(calls[0].args.request.source, "react.html");
    assert.equal(calls[0].args.request.message, "Bundled React HTML loaded");
    assert.match(calls[0].args.request.details, /react-app\/index\.html/);
    assert.equal(calls.filter((call) => call.args?.request?.message === "Bundled React HTML loaded").length, 1);
    const init = calls.find((call) => call.args?.request?.source === "react.init");
    assert.equal(init.args.request.message, "Starting bundled React desktop app");
    assert.equal(init.args.request.details, "/app/dashboard");
    assert.equal(await routeOf(page), "/react-app/index.html#/app/dashboard");
    await page.getByText("Ada Lovelace").first().waitFor();
    await view.shot("dashboard-overview");
    assert.deepEqual(view.offHost, []);
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  const firstRoutes = [
    { name: "the window's global wins over hash and query", path: "/react-app/index.html?desktopRoute=/app/usage#/app/store", initialRoute: "/app/billing", route: "/app/billing", heading: "Billing" },
    { name: "the hash when there is no global", path: "/react-app/index.html?desktopRoute=/app/usage#/app/store", route: "/app/store", heading: "Store" },
    { name: "desktopRoute when it begins with a slash", path: "/react-app/index.html?desktopRoute=/app/usage", route: "/app/usage", heading: "Usage" },
    { name: "the default for desktopRoute without a slash", path: "/react-app/index.html?desktopRoute=app/store", route: "/app/dashboard", heading: "Overview" },
    { name: "the hash when the global is not a route", path: "/react-app/index.html#/app/premium-ai", initialRoute: "app/billing", route: "/app/premium-ai", heading: "AI assistant" },
  ];
  for (const entry of firstRoutes) {
    it(`first route: ${entry.name}`, async () => {
      const view = await open(entry.path, signedIn({ initialRoute: entry.initialRoute }), { width: 1280, height: 860 });
      await view.page.getByRole("heading", { name: entry.heading, exact: true, level: 1 }).waitFor();
      assert.equal(await routeOf(view.page), `/react-app/index.html#${entry.route}`);
      await view.page.waitForLoadState("networkidle");
      await view.shot(`dashboard-${entry.route.split("/").pop()}`);
      await view.close();
    });
  }

  it("routes by the location hash, as the shell navigates it", async () => {
    const view = await open("/react-app/index.html", signedIn({ initialRoute: "/app/settings" }), { width: 1280, height: 860 });
    const { page } = view;
    await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
    await page.evaluate(() => {
      window.location.hash = "/app/home-server";
    });
    await page.getByRole("heading", { name: "Home server", exact: true, level: 1 }).waitFor();
    await page.getByText("ada-phone").waitFor();
    await page.getByText("pi.lan").waitFor();
    await view.shot("dashboard-home-server");
    assert.equal(await page.evaluate(() => typeof window.__VELMORA_DESKTOP_NAVIGATE__), "undefined");
    await page.evaluate(() => {
      window.location.hash = "app/media-gallery";
    });
    await page.getByRole("heading", { name: "Media gallery", level: 1 }).waitFor();
    await page.getByText("Ready to install Media Gallery.").waitFor();
    await view.shot("dashboard-media-gallery");
    await view.close();
  });

  it("sends every backend request through desktop_api_request", async () => {
    const view = await open("/react-app/index.html", signedIn({ initialRoute: "/app/notifications" }), { width: 1280, height: 860 });
    const { page } = view;
    await page.getByText("Your photos are backed up").waitFor();
    const requests = (await view.calls()).filter((call) => call.command === "desktop_api_request").map((call) => call.args.request);
    assert.deepEqual(requests, [{ method: "GET", url: "/api/notifications?limit=20", body: null }]);
    await view.shot("dashboard-notifications");
    assert.deepEqual(view.offHost, []);
    await view.close();
  });

  it("shows a backend failure and a failing command to the user", async () => {
    const view = await open(
      "/react-app/index.html",
      signedIn({ initialRoute: "/app/usage", api: { "/usage": { status: 503, ok: false, body: { error: "Usage is being recalculated" } } } }),
      { width: 1280, height: 860 },
    );
    const { page } = view;
    await page.getByRole("alert").filter({ hasText: "Usage is being recalculated" }).waitFor();
    await view.shot("dashboard-usage-error");
    await view.close();

    const second = await open("/react-app/index.html", signedIn({ initialRoute: "/app/settings", errors: { set_auto_update_enabled: "Permission denied (os error 13)" } }), { width: 1280, height: 860 });
    await second.page.getByText("I want updates installed automatically").click();
    await second.page.getByRole("alert").filter({ hasText: "Permission denied (os error 13)" }).waitFor();
    const call = (await second.calls()).find((item) => item.command === "set_auto_update_enabled");
    assert.deepEqual(call.args, { enabled: true });
    await second.close();
  });

  it("asks a signed-out user to sign in on account pages", async () => {
    const view = await open("/react-app/index.html", { replies: signedInReplies, errors: { get_desktop_auth_session: "Supabase login is required before Kossam sync" } }, { width: 1280, height: 860 });
    const { page } = view;
    await page.getByRole("heading", { name: "Sign in to Velmora AI" }).waitFor();
    await page.getByText("Sign in to see your account.").waitFor();
    assert.equal((await view.calls()).some((call) => call.command === "desktop_api_request"), false);
    await view.shot("dashboard-signed-out");
    await view.close();
  });

  it("reports an uncaught error with file, line and column", async () => {
    const view = await open("/react-app/index.html", signedIn(), { width: 1280, height: 860 });
    const { page } = view;
    await page.getByRole("heading", { name: "Overview" }).waitFor();
    await page.addScriptTag({ content: "setTimeout(function () { throw new Error('dashboard exploded'); }, 0);" });
    await view.waitForCall("report_client_error", (call) => call.args.request.source === "react.html.error");
    const reports = (await view.calls()).filter((call) => call.command === "report_client_error");
    const early = reports.find((call) => call.args.request.source === "react.html.error");
    assert.equal(early.args.request.message, "dashboard exploded");
    assert.match(early.args.request.details, /^.+:\d+:\d+$/);
    assert.ok(reports.some((call) => call.args.request.source === "react.window.error"));
    await view.close();
  });

  it("shows the profile picture from the program's asset cache, never from its address", async () => {
    const avatar = "https://cdn.example/avatars/ada.png";
    const view = await open(
      "/react-app/index.html",
      signedIn({
        initialRoute: "/app/account",
        api: { "/user/profile": { status: 200, ok: true, body: { ...backend["/user/profile"].body, avatarUrl: avatar } } },
        replies: { resolve_cached_asset: { localPath: "/home/ada/.local/share/Kossam/.velmora-app-cache/avatars/files/profile-avatar.png", cacheHit: false, sizeBytes: 2048 } },
      }),
      { width: 1280, height: 860 },
    );
    const { page } = view;
    await page.locator("img.avatar").waitFor();
    const calls = await view.calls();
    const lookup = calls.find((call) => call.command === "get_cached_asset");
    assert.deepEqual(lookup.args, { request: { category: "avatars", cacheKey: "profile-avatar", sourceVersion: avatar } });
    const resolve = calls.find((call) => call.command === "resolve_cached_asset");
    assert.deepEqual(resolve.args, { request: { url: avatar, category: "avatars", cacheKey: "profile-avatar", sourceVersion: avatar } });
    assert.ok(calls.some((call) => call.command === "(assetUrl)" && call.args.localPath.endsWith("profile-avatar.png")));
    await view.shot("dashboard-account");
    assert.deepEqual(view.offHost, []);
    await view.close();
  });

  it("only shows a notice when the page's global offers no invoke function", async () => {
    const view = await open("/react-app/index.html", { noBridge: true }, { width: 1280, height: 860 });
    await view.page.getByText("This dashboard runs inside the Velmora AI desktop app.").waitFor();
    assert.deepEqual(await view.calls(), []);
    assert.deepEqual(view.errors, []);
    await view.close();
  });
});

describe("self-contained dashboard (/dashboard.html)", { concurrency: 1 }, () => {
  it("draws the cached sections, follows navigation and cache updates, and shows a failed refresh", async () => {
    const view = await open("/dashboard.html?desktopRoute=/app/usage", signedIn({ errors: { refresh_dashboard_cache: "write dashboard cache usage" } }), { width: 1100, height: 800 });
    const { page } = view;
    assert.equal(await page.title(), "Velmora AI Dashboard");
    await page.getByRole("heading", { name: "Usage", level: 2 }).waitFor();
    assert.equal(await page.getByRole("heading", { name: "Account", level: 2 }).count(), 0);
    await page.evaluate(() => window.__VELMORA_DESKTOP_NAVIGATE__("/app/dashboard"));
    await page.getByRole("heading", { name: "Account", level: 2 }).waitFor();
    await page.getByText("Ada Lovelace").waitFor();
    await view.emit("dashboard-cache-updated", { ...signedInReplies, accountSummary: { data: { profile: { displayName: "Grace Hopper" }, billing: null }, updatedAt: "2026-12-14T08:00:00+00:00" }, usage: null, notifications: null, storeData: null, profileData: null, aiSession: null });
    await page.getByText("Grace Hopper").waitFor();
    await page.getByRole("button", { name: "Refresh" }).click();
    await page.getByRole("alert").filter({ hasText: "write dashboard cache usage" }).waitFor();
    await view.shot("dashboard-html");
    const scripts = await page.evaluate(() => [...document.querySelectorAll("script[src], link[rel=stylesheet]")].length);
    assert.equal(scripts, 0);
    assert.deepEqual(view.offHost, []);
    await view.close();
  });

  it("keeps a pushed section when a read begun before it answers late", async () => {
    const view = await open("/dashboard.html?desktopRoute=/app/dashboard", signedIn({ hold: ["get_cached_account_summary"] }), { width: 1100, height: 800 });
    const { page } = view;
    await view.waitForCall("get_cached_account_summary");
    await view.emitWhenHeard("dashboard-cache-updated", { accountSummary: { data: { profile: { displayName: "Grace Hopper" }, billing: null }, updatedAt: "2026-12-14T08:00:00+00:00" } });
    await page.getByText("Grace Hopper").waitFor();
    // The read went out before the push and answers with the older account.
    await view.settle("get_cached_account_summary", { value: signedInReplies.get_cached_account_summary });
    await view.replied("get_cached_account_summary", 1);
    assert.equal(await page.getByText("Ada Lovelace").count(), 0);
    assert.equal(await page.getByText("Grace Hopper").count(), 1);
    await view.close();
  });
});
