// The built pages in headless Chromium against a mocked command bridge: the build, the static server,
// the browser and `open`, shared by the page test files.
import { after, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startStaticServer } from "./static_server.mjs";
import { backend, signedInReplies } from "./fixtures.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const frontend = path.resolve(here, "../..");
const mockScript = readFileSync(path.join(here, "mock_bridge.js"), "utf8");
const screenshotDir = process.env.VELMORA_SCREENSHOT_DIR;

let server;
let context;
let profileDir;
let buildDir;

// The pages of VELMORA_FRONTEND_DIST (dist/, say) when given; else a fresh build of the sources in a
// folder of its own, so a build of the program reading dist/ meanwhile is never disturbed.
function builtPages() {
  if (process.env.VELMORA_FRONTEND_DIST) return path.resolve(process.env.VELMORA_FRONTEND_DIST);
  buildDir = mkdtempSync(path.join(tmpdir(), "velmora-dist-"));
  execFileSync(process.execPath, [path.join(frontend, "build.mjs")], { env: { ...process.env, VELMORA_FRONTEND_OUT_DIR: buildDir }, stdio: "inherit" });
  return buildDir;
}

/** Builds (or finds) the pages, serves them and starts the browser for the calling test file. */
export function useBrowser() {
  before(async () => {
    const dist = builtPages();
    assert.ok(existsSync(path.join(dist, "index.html")), `no built pages in ${dist}`);
    server = await startStaticServer(dist);
    profileDir = mkdtempSync(path.join(tmpdir(), "velmora-pages-"));
    context = await chromium.launchPersistentContext(profileDir, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
      viewport: { width: 420, height: 700 },
    });
  });

  after(async () => {
    await context?.close();
    await server?.close();
    if (profileDir) rmSync(profileDir, { recursive: true, force: true });
    if (buildDir) rmSync(buildDir, { recursive: true, force: true });
  });
}

/** Opens a page of the build with the mocked bridge configured by `config`. */
export async function open(pathAndQuery, config = {}, viewport = { width: 420, height: 700 }, setup = async () => {}) {
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  const offHost = [];
  const errors = [];
  page.on("request", (request) => {
    const url = request.url();
    if (!url.startsWith(server.origin) && !url.startsWith("data:")) offHost.push(url);
  });
  page.on("pageerror", (error) => errors.push(error.message));
  await page.addInitScript({ content: `window.__VELMORA_MOCK_CONFIG__ = ${JSON.stringify(config)};` });
  await page.addInitScript({ content: mockScript });
  await setup(page);
  await page.goto(server.origin + pathAndQuery);
  // The harness's own waits take the bound every locator wait has: a loaded machine draws late, not wrong.
  return {
    page,
    offHost,
    errors,
    calls: () => page.evaluate(() => window.__velmoraMock.calls),
    waitForCall: (command, match = () => true) =>
      page.waitForFunction(
        ([name, source]) => {
          const test = new Function("call", `return (${source})(call);`);
          return window.__velmoraMock.calls.some((call) => call.command === name && test(call));
        },
        [command, match.toString()],
      ),
    emit: (event, payload) => page.evaluate(([name, value]) => window.__velmoraMock.emit(name, value), [event, payload]),
    /** Waits until the page listens for `event`, then fires it. */
    emitWhenHeard: async (event, payload) => {
      await page.waitForFunction((name) => window.__velmoraMock.listenerCount(name) > 0, event);
      return page.evaluate(([name, value]) => window.__velmoraMock.emit(name, value), [event, payload]);
    },
    /**
     * Waits until `total` replies of `command` have reached the page, then for the page to draw what they
     * changed: a reply that changes nothing on screen has still landed when this returns.
     */
    replied: async (command, total) => {
      await page.waitForFunction(([name, n]) => window.__velmoraMock.answeredCount(name) >= n, [command, total]);
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
    },
    count: async (command) => (await page.evaluate(() => window.__velmoraMock.calls)).filter((call) => call.command === command).length,
    /** Answers the oldest held call of `command`: { value } resolves it, { error } rejects it. */
    settle: async (command, outcome) => assert.ok(await page.evaluate(([name, value]) => window.__velmoraMock.settle(name, value), [command, outcome]), `no held ${command} call`),
    setReply: (command, value) => page.evaluate(([name, reply]) => window.__velmoraMock.setReply(name, reply), [command, value]),
    shot: async (name) => {
      if (!screenshotDir) return;
      // The picture shows the resting state: every transition that ends has ended (spinners never do).
      await page.evaluate(() =>
        Promise.all(
          document
            .getAnimations()
            .filter((animation) => animation.effect?.getComputedTiming().endTime !== Infinity)
            .map((animation) => animation.finished.catch(() => {})),
        ),
      );
      await page.screenshot({ path: path.join(screenshotDir, `${name}.png`), fullPage: true });
    },
    close: () => page.close(),
  };
}

export const signedIn = (extra = {}) => ({
  replies: { ...signedInReplies, ...(extra.replies ?? {}) },
  errors: extra.errors ?? {},
  api: { ...backend, ...(extra.api ?? {}) },
  ...(extra.initialRoute !== undefined ? { initialRoute: extra.initialRoute } : {}),
  ...(extra.delays ? { delays: extra.delays } : {}),
  ...(extra.hold ? { hold: extra.hold } : {}),
});

