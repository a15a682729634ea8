// The command bridge: replies, rejections turned into the program's text, and no shell at all.
import { describe, expect, it } from "vitest";
import { BRIDGE_MISSING, CommandError, errorText, hasBridge, invoke } from "../../src/shared/bridge";
import { installFakeShell } from "./shell";

describe("invoke", () => {
  it("passes the command and its arguments to the shell and returns its reply", async () => {
    const calls = installFakeShell(() => ({ autoUpdateEnabled: true }));
    await expect(invoke("set_auto_update_enabled", { enabled: true })).resolves.toEqual({ autoUpdateEnabled: true });
    expect(calls).toEqual([{ command: "set_auto_update_enabled", args: { enabled: true } }]);
  });

  it("turns every kind of rejection into a CommandError with the program's text", async () => {
    const cases: [unknown, string][] = [
      ["Velmora home server service is not running", "Velmora home server service is not running"],
      [new Error("socket closed"), "socket closed"],
      [{ message: "invalid args `url` for command `open_external_url`" }, "invalid args `url` for command `open_external_url`"],
      [{ code: 7 }, '{"code":7}'],
      [null, "Unknown error"],
    ];
    for (const [thrown, text] of cases) {
      installFakeShell(() => Promise.reject(thrown));
      const failure = await invoke("get_status").catch((error: unknown) => error);
      expect(failure).toBeInstanceOf(CommandError);
      expect((failure as CommandError).message).toBe(text);
      expect((failure as CommandError).command).toBe("get_status");
    }
  });

  it("rejects without a shell, and a shell without an invoke function counts as none", async () => {
    expect(hasBridge()).toBe(false);
    await expect(invoke("get_status")).rejects.toThrow(BRIDGE_MISSING);
    (globalThis as { window?: unknown }).window = { __VELMORA_SHELL__: { invoke: "not a function" } };
    expect(hasBridge()).toBe(false);
  });

  it("gives a readable text for anything thrown", () => {
    expect(errorText("")).toBe("Unknown error");
    expect(errorText(new TypeError(""))).toBe("TypeError");
    expect(errorText(42)).toBe("42");
  });
});
