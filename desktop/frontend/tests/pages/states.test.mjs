// What the user sees is true: a login the backend refused asks for a sign-in in both windows, a
// backend that cannot be reached is not a signed-out user, failures read as one plain sentence with
// the program's text under "Details", and small facts (badge, last sync, counts) say what they mean.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { homeServerStatus, signedInReplies, syncStatus, vpnNodes, vpnStatus } from "./fixtures.mjs";
import { open, signedIn, useBrowser } from "./harness.mjs";

useBrowser();

const wide = { width: 1280, height: 860 };
const card = (page, title) => page.locator("section.card").filter({ has: page.getByRole("heading", { name: title, exact: true }) });

// The status after the backend answered 401 to a refresh or a registration: the login is gone.
const refusedStatus = {
  ...syncStatus,
  state: "error",
  authState: "session_expired",
  message: "Velmora AI no longer accepts your sign-in. Sign in again.",
  authenticated: false,
  signedIn: false,
};

// The status while the backend is down: the login is kept, the last cycle could not reach it.
const unreachableStatus = { ...syncStatus, state: "error", authState: "registering_device", message: "register desktop signing key", signedIn: true };

const UNREACHABLE = /Velmora AI cannot be reached/;

describe("sign-in state", { concurrency: 1 }, () => {
  it("a refused login shows the sign-in form with the reason in the widget and in the dashboard", async () => {
    const widget = await open("/index.html", signedIn({ replies: { get_status: refusedStatus } }));
    await widget.page.getByRole("heading", { name: "Sign in to Velmora AI" }).waitFor();
    await widget.page.getByText("Velmora AI no longer accepts your sign-in. Sign in again.").waitFor();
    assert.equal(await widget.page.getByRole("heading", { name: "Kossam drive" }).count(), 0);
    await widget.shot("state-widget-login-refused");
    await widget.close();

    const dashboard = await open("/react-app/index.html", signedIn({ replies: { get_status: refusedStatus } }), wide);
    await dashboard.page.getByRole("heading", { name: "Sign in to Velmora AI" }).waitFor();
    await dashboard.page.getByText("Velmora AI no longer accepts your sign-in. Sign in again.").waitFor();
    await dashboard.page.locator(".sidebar-foot").getByText("Not signed in").waitFor();
    // The program already knows the login is gone: the backend is not asked who the user is.
    assert.equal(await dashboard.count("get_desktop_auth_session"), 0);
    await dashboard.shot("state-dashboard-login-refused");
    await dashboard.close();
  });

  it("the widget turns to the sign-in form when a refusal happens while it is open", async () => {
    const view = await open("/index.html", signedIn());
    const { page } = view;
    await page.getByRole("heading", { name: "Kossam drive" }).waitFor();
    await view.setReply("get_status", refusedStatus);
    await view.emitWhenHeard("widget-shown", null);
    await page.getByRole("heading", { name: "Sign in to Velmora AI" }).waitFor();
    await view.close();
  });

  it("a backend that cannot be reached keeps the user signed in, and both windows say so", async () => {
    const widget = await open("/index.html", signedIn({ replies: { get_status: unreachableStatus } }));
    const drive = card(widget.page, "Kossam drive");
    await drive.getByText(UNREACHABLE).waitFor();
    assert.equal(await widget.page.getByRole("heading", { name: "Sign in to Velmora AI" }).count(), 0);
    await widget.page.getByText("Ada Lovelace · Pro").waitFor();
    // The program's own text only under Details.
    assert.equal(await drive.getByText("register desktop signing key", { exact: true }).isVisible(), false);
    await drive.getByText("Details").click();
    await drive.getByText("register desktop signing key", { exact: true }).waitFor();
    await widget.shot("state-widget-unreachable");
    await widget.close();

    const dashboard = await open("/react-app/index.html", signedIn({ replies: { get_status: unreachableStatus }, errors: { get_desktop_auth_session: "request dashboard API" } }), wide);
    const { page } = dashboard;
    await page.getByRole("heading", { name: "Velmora AI cannot be reached" }).waitFor();
    assert.equal(await page.getByRole("heading", { name: "Sign in to Velmora AI" }).count(), 0);
    assert.equal(await page.getByText("Not signed in").count(), 0);
    await page.locator(".sidebar-foot").getByRole("button", { name: "Sign out" }).waitFor();
    await dashboard.shot("state-dashboard-unreachable");
    // The backend is back: Try again shows the account.
    await dashboard.setReply("get_desktop_auth_session", signedInReplies.get_desktop_auth_session);
    await page.getByRole("button", { name: "Try again" }).click();
    await page.getByRole("heading", { name: "Overview" }).waitFor();
    await dashboard.close();
  });
});

describe("failures in plain words, once", { concurrency: 1 }, () => {
  it("a wrong password reads as one sentence, the program's text under Details and nowhere else", async () => {
    const raw = 'desktop login returned an error: HTTP 401 Unauthorized: {"error":"Invalid login credentials"}';
    const signedOut = { ...syncStatus, state: "idle", authState: "missing_login", message: "Sign in to start Kossam sync.", authenticated: false, signedIn: false };
    const view = await open("/index.html", { replies: { ...signedInReplies, get_status: signedOut }, errors: { login: raw } });
    const { page } = view;
    await page.getByLabel("Email").fill("ada@example.com");
    await page.getByLabel("Password").fill("wrong");
    // After the failed login the program's status carries the same text: it must not show twice.
    await view.setReply("get_status", { ...signedOut, authState: "error", message: raw });
    await page.getByRole("button", { name: "Sign in" }).click();
    const alert = page.getByRole("alert");
    await alert.getByText("The email or password is not right. Check them and sign in again.").waitFor();
    await view.emitWhenHeard("widget-shown", null);
    // The status carrying the same text has landed, not only been asked for.
    await view.replied("get_status", 2);
    await page.getByText("Sign in to start Kossam sync.").waitFor();
    assert.equal(await page.getByText(raw, { exact: true }).isVisible(), false);
    await alert.getByText("Details").click();
    assert.equal(await page.getByText(raw, { exact: true }).count(), 1);
    await view.shot("state-wrong-password");
    await view.close();
  });

  it("maps each failure people meet to what happened and what to do", async () => {
    const cases = [
      ["request Kossam desktop discovery", UNREACHABLE],
      ["request Kossam desktop discovery: Timeout was reached", /took too long to answer/],
      ["Kossam discovery returned an error: HTTP status server error (503 Service Unavailable) for url (http://127.0.0.1:1/x)", /not available right now/],
      ["Supabase login is required before Kossam sync", /You are not signed in/],
    ];
    for (const [raw, plain] of cases) {
      const view = await open("/index.html", signedIn({ errors: { check_for_update: raw } }));
      const { page } = view;
      await page.getByRole("button", { name: "Check for updates" }).click();
      const alert = page.getByRole("alert");
      await alert.getByText(plain).waitFor();
      assert.equal(await alert.getByText(raw, { exact: true }).isVisible(), false, raw);
      await view.close();
    }
  });
});

describe("deletions held back by the drive", { concurrency: 1 }, () => {
  it("the widget asks about them, and its button confirms them, then syncs", async () => {
    const question = "Kossam found 64 files deleted here. Confirm to delete them on the drive too, or restore them.";
    const asking = { ...syncStatus, state: "error", message: question, pendingMutationCount: 64 };
    const view = await open("/index.html", signedIn({ replies: { get_status: asking } }));
    const drive = card(view.page, "Kossam drive");
    await drive.getByText(question, { exact: true }).waitFor();
    await view.shot("state-widget-deletions-held");
    await drive.getByRole("button", { name: "Delete 64 files on the drive" }).click();
    await view.waitForCall("request_manual_sync");
    const order = (await view.calls()).map((call) => call.command).filter((name) => name === "confirm_kossam_deletions" || name === "request_manual_sync");
    assert.deepEqual(order, ["confirm_kossam_deletions", "request_manual_sync"]);
    await view.close();

    // Any other status has no such button.
    const plain = await open("/index.html", signedIn({ replies: { get_status: { ...syncStatus, state: "error", message: "Kossam changes are waiting to be sent." } } }));
    const other = card(plain.page, "Kossam drive");
    await other.getByText("Kossam changes are waiting to be sent.").waitFor();
    assert.equal(await other.getByRole("button", { name: /on the drive/ }).count(), 0);
    await plain.close();
  });
});

describe("VPN and home server say what is wrong", { concurrency: 1 }, () => {
  const settingUp = "Morvek is still setting up. Please restart Velmora AI or reinstall the latest update if this keeps showing.";
  const unavailable = { ...vpnStatus, state: "service_unavailable", message: settingUp };

  it("tells apart a service that is not running, a token the user may not read, and a service error", async () => {
    const cases = [
      [{ serviceProblem: "not_running" }, /The VPN service is not running on this computer/],
      [{ serviceProblem: "no_token_access" }, /join the "velmora" group/],
      [{ serviceProblem: "error", serviceError: "tunnel configuration rejected" }, /answered with an error: tunnel configuration rejected/],
    ];
    for (const [extra, text] of cases) {
      const view = await open("/index.html", signedIn({ replies: { get_vpn_status: { ...unavailable, ...extra } }, errors: { get_vpn_nodes: "not_found" } }));
      const vpn = card(view.page, "Pelgrun VPN");
      await vpn.getByText(text).waitFor();
      // The command's own text stays, folded under Details; no bare code anywhere.
      assert.equal(await vpn.getByText(settingUp).isVisible(), false);
      await vpn.getByText(/turned the request down/).waitFor();
      assert.equal(await vpn.getByText("not_found", { exact: true }).isVisible(), false);
      if (extra.serviceProblem === "no_token_access") await view.shot("state-vpn-no-token-access");
      await view.close();
    }
  });

  it("a failed connect says the tunnel could not be set up, or only that the service stopped", async () => {
    const view = await open("/index.html", signedIn({ errors: { connect_vpn: settingUp } }));
    const vpn = card(view.page, "Pelgrun VPN");
    await vpn.getByRole("button", { name: "Connect" }).click();
    await vpn.getByText(/failed to set up the tunnel\. Its log says why/).waitFor();
    assert.equal(await vpn.getByText(/Morvek/).isVisible(), false);
    await view.shot("state-vpn-connect-failed");

    // The service stopped meanwhile: the card reads the status again and says only that.
    await view.setReply("get_vpn_status", { ...unavailable, serviceProblem: "not_running" });
    await vpn.getByRole("button", { name: "Connect" }).click();
    await vpn.getByText(/sudo systemctl start velmora-pelgrun/).waitFor();
    assert.equal(await vpn.getByText(/failed to set up the tunnel/).count(), 0);
    await view.close();
  });

  it("the home server card shows a service that is not running and a failed registration", async () => {
    const down = { ...homeServerStatus, enabled: false, tunnelState: "service_unavailable", serviceProblem: "not_running" };
    const view = await open("/index.html", signedIn({ replies: { get_home_server_status: down, enable_home_server: { ...homeServerStatus, registrationWarning: "home server request failed" } } }));
    const home = card(view.page, "Zendral home server");
    await home.getByText(/The home server service is not running/).waitFor();
    await view.setReply("get_home_server_status", { ...homeServerStatus, enabled: false, tunnelState: "Stopped" });
    await view.emitWhenHeard("widget-shown", null);
    // The read after the event has landed (the problem is gone) before the click, so it cannot come after it.
    await home.getByText(/The home server service is not running/).waitFor({ state: "detached" });
    // The switch follows the program's reply, not the click: a click, then the reply's warning.
    await home.getByRole("checkbox").click({ force: true });
    await home.getByText(/Velmora AI did not record it/).waitFor();
    await view.shot("state-home-registration-warning");
    await view.close();

    const page = await open("/react-app/index.html", signedIn({ initialRoute: "/app/home-server", replies: { get_home_server_status: down } }), wide);
    await page.page.getByText("Service not available").waitFor();
    assert.equal(await page.page.getByText("service_unavailable", { exact: true }).count(), 0);
    await page.close();
  });
});

describe("the widget on a 1600 x 1000 screen (420 x 920)", { concurrency: 1 }, () => {
  it("keeps Connect and Sign out in view without scrolling, with many locations and a warning", async () => {
    const many = { ...vpnNodes, nodes: Array.from({ length: 12 }, (_, i) => ({ ...vpnNodes.nodes[i % 3], nodeId: `node-${i}`, name: `Location ${i}` })) };
    const view = await open("/index.html", signedIn({ replies: { get_vpn_nodes: many, get_vpn_status: { ...vpnStatus, state: "service_unavailable", serviceProblem: "error", serviceError: "tunnel configuration rejected by the service after a long explanation" } } }), { width: 420, height: 920 });
    const { page } = view;
    await page.getByText("Location 11").waitFor({ state: "attached" });
    // The layout is measured once everything that changes it is in: the status's warning, the account, every latency.
    await page.locator(".service-problem").waitFor();
    await page.getByText("Ada Lovelace · Pro").waitFor();
    await page.waitForFunction(() => {
      const latencies = [...document.querySelectorAll(".node .latency")];
      return latencies.length === 12 && latencies.every((item) => item.textContent !== "…");
    });
    const foot = await page.locator(".panel-foot").boundingBox();
    for (const [name, bottom] of [["Connect", foot.y], ["Sign out", 920]]) {
      const box = await page.getByRole("button", { name, exact: true }).boundingBox();
      assert.ok(box && box.y >= 0 && box.y + box.height <= bottom, `${name} at ${JSON.stringify(box)}, below ${bottom}`);
      // Nothing is drawn over it: the button itself is what a click there reaches.
      const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest("button")?.textContent?.trim(), [box.x + box.width / 2, box.y + box.height / 2]);
      assert.equal(hit, name);
    }
    assert.equal(await page.evaluate(() => window.scrollY), 0);

    // "Details" beside a warning stays one word on one line.
    const summary = await page.locator(".service-problem summary").boundingBox();
    assert.ok(summary && summary.height < 24, `Details wraps: ${JSON.stringify(summary)}`);
    await view.shot("widget-1600x1000");
    await view.close();
  });
});

describe("sign-out says the drive folder empties", { concurrency: 1 }, () => {
  it("asks first in the widget and the dashboard; Cancel signs nobody out", async () => {
    for (const [route, where, viewport] of [["/index.html", null, undefined], ["/react-app/index.html", ".sidebar-foot", { width: 1280, height: 860 }]]) {
      const view = await open(route, signedIn(), viewport);
      const scope = where ? view.page.locator(where) : view.page;
      await scope.getByRole("button", { name: "Sign out" }).click();
      const question = scope.getByRole("group", { name: "Sign out" });
      await question.getByText(/empties your Kossam folder on this computer until you sign in again/).waitFor();
      await view.shot(`sign-out-question-${where ? "dashboard" : "widget"}`);
      await question.getByRole("button", { name: "Cancel" }).click();
      await question.waitFor({ state: "detached" });
      assert.equal(await view.count("logout"), 0);

      await scope.getByRole("button", { name: "Sign out" }).click();
      await scope.getByRole("group", { name: "Sign out" }).getByRole("button", { name: "Sign out" }).click();
      await view.waitForCall("logout");
      assert.equal(await view.count("logout"), 1);
      await view.close();
    }
  });

  it("the drive card says the folder is empty while the program is closed", async () => {
    const view = await open("/index.html", signedIn());
    await card(view.page, "Kossam drive").getByText(/The folder is empty while Velmora AI is closed or you are signed out\./).waitFor();
    await view.close();
  });
});

describe("small facts", { concurrency: 1 }, () => {
  it("a drive never synced is not up to date, and its count says files and folders", async () => {
    const view = await open("/index.html", signedIn({ replies: { get_status: { ...syncStatus, lastSuccessfulSyncAt: null, localItemCount: 8 } } }));
    const drive = card(view.page, "Kossam drive");
    await drive.getByText("Not synced yet").waitFor();
    assert.equal(await drive.getByText("Up to date").count(), 0);
    await drive.getByText("never").waitFor();
    await drive.getByText("Files and folders").waitFor();
    await view.close();
  });

  it("while the VPN connects, the old 'off' message is not shown under the Connecting badge", async () => {
    const view = await open("/index.html", signedIn({ hold: ["connect_vpn"] }));
    const { page } = view;
    const vpn = card(page, "Pelgrun VPN");
    await vpn.getByText("Pelgrun is off.").waitFor();
    await vpn.getByRole("button", { name: "Connect", exact: true }).click();
    await vpn.locator(".badge").getByText("Connecting").waitFor();
    assert.equal(await vpn.getByText("Pelgrun is off.").count(), 0);
    await view.close();
  });

  it("the update setting says what it does in this version", async () => {
    const view = await open("/react-app/index.html", signedIn({ initialRoute: "/app/settings" }), wide);
    const { page } = view;
    await page.getByText("I want updates installed automatically").waitFor();
    await page.getByText(/This version installs nothing by itself/).waitFor();
    await view.close();
  });

  it("each product is explained where it first appears, in this computer's words", async () => {
    const view = await open("/index.html", signedIn());
    const { page } = view;
    await card(page, "Kossam drive").getByText(/in a folder on this computer/).waitFor();
    await card(page, "Kossam drive").getByText(/Its Nembra folder \(the relay folder\)/).waitFor();
    await card(page, "Pelgrun VPN").getByText(/internet traffic through a Velmora AI server/).waitFor();
    await card(page, "Zendral home server").getByText(/reach this computer and your home network/).waitFor();
    assert.equal(await page.getByText(/this PC|Windows|Explorer/).count(), 0);
    await view.close();
  });
});
