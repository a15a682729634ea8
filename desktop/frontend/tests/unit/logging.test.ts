// The pages' log entries: uncaught errors and rejections, and log calls that fail.
import { describe, expect, it } from "vitest";
import { installErrorReporting, logInfo } from "../../src/shared/logging";
import { installFakeShell } from "./shell";

type Listener = (event: unknown) => void;

function fakeWindowWithEvents(calls: ReturnType<typeof installFakeShell>) {
  const listeners: Record<string, Listener[]> = {};
  const win = (globalThis as unknown as { window: Record<string, unknown> }).window;
  win.addEventListener = (name: string, listener: Listener) => (listeners[name] ??= []).push(listener);
  return { fire: (name: string, event: unknown) => listeners[name]?.forEach((listener) => listener(event)), calls };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("page log entries", () => {
  it("reports uncaught errors with file:line:column and '?' for missing parts", async () => {
    const page = fakeWindowWithEvents(installFakeShell(() => null));
    installErrorReporting("react.window");
    page.fire("error", { error: new Error("boom"), message: "Uncaught Error: boom", filename: "main.js", lineno: 12, colno: 5 });
    page.fire("error", { error: null, message: "", filename: "", lineno: 0, colno: 0 });
    await settle();
    expect(page.calls.map((call) => call.args)).toEqual([
      { request: { source: "react.window.error", message: "boom", details: "main.js:12:5" } },
      { request: { source: "react.window.error", message: "window.error", details: "?:?:?" } },
    ]);
  });

  it("reports unhandled rejections with the reason's message or text, and its stack", async () => {
    const page = fakeWindowWithEvents(installFakeShell(() => null));
    installErrorReporting("react.window");
    const error = new Error("lost");
    page.fire("unhandledrejection", { reason: error });
    page.fire("unhandledrejection", { reason: "plain text" });
    page.fire("unhandledrejection", { reason: undefined });
    await settle();
    expect(page.calls.map((call) => call.args)).toEqual([
      { request: { source: "react.window.unhandledrejection", message: "lost", details: error.stack } },
      { request: { source: "react.window.unhandledrejection", message: "plain text", details: null } },
      { request: { source: "react.window.unhandledrejection", message: "unhandledrejection", details: null } },
    ]);
  });

  it("ignores a failing log call", async () => {
    const calls = installFakeShell(() => Promise.reject("log file is read-only"));
    expect(() => logInfo("react.init", "Starting bundled React desktop app", "/app/dashboard")).not.toThrow();
    await settle();
    expect(calls).toEqual([
      { command: "report_client_log", args: { request: { level: "INFO", source: "react.init", message: "Starting bundled React desktop app", details: "/app/dashboard" } } },
    ]);
  });
});
