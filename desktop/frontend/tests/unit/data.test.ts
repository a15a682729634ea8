// Reading backend JSON of unknown shape, the auth-session reply, and the display formats.
import { describe, expect, it } from "vitest";
import { readAuthSession } from "../../src/dashboard/auth";
import { accountName, describeFields, humanizeKey, listOf, planName, unwrap } from "../../src/shared/data";
import { driveBusy, driveStateLabel, formatBytes, formatElapsed, formatRelativeTime, heldDeletionCount, tunnelStateLabel } from "../../src/shared/format";

describe("backend JSON of unknown shape", () => {
  it("makes labels of camelCase and snake_case keys", () => {
    expect(humanizeKey("premiumAiTokensUsed")).toBe("Premium AI tokens used");
    expect(humanizeKey("storage_limit_gb")).toBe("Storage limit GB");
    expect(humanizeKey("id")).toBe("ID");
  });

  it("describes scalars, nested objects and lists, and leaves out secrets and nulls", () => {
    const rows = describeFields({
      plan: "Pro",
      active: true,
      credits: 1200,
      storageUsedBytes: 1536,
      billing: { nextInvoice: "2027-01-12T00:00:00Z", deep: { hidden: 1 } },
      devices: [1, 2, 3],
      accessToken: "secret",
      refresh_token: "secret",
      note: null,
      empty: "",
    });
    expect(rows).toEqual([
      { label: "Plan", value: "Pro" },
      { label: "Active", value: "Yes" },
      { label: "Credits", value: "1,200" },
      { label: "Storage used", value: "1.5 KB" },
      { label: "Billing · next invoice", value: "2027-01-12 00:00 UTC" },
      { label: "Devices", value: "3 items" },
    ]);
    expect(describeFields({ a: 1, b: 2, c: 3 }, { limit: 2 })).toHaveLength(2);
    expect(describeFields([1, 2])).toEqual([]);
  });

  it("finds the list inside a reply and unwraps data envelopes", () => {
    expect(listOf([1, 2])).toEqual([1, 2]);
    expect(listOf({ success: true, notifications: [{ id: 1 }] })).toEqual([{ id: 1 }]);
    expect(listOf({ data: { items: ["x"] } })).toEqual(["x"]);
    expect(listOf({ count: 3 })).toEqual([]);
    expect(unwrap({ success: true, data: { plan: "Pro" } })).toEqual({ plan: "Pro" });
    expect(unwrap({ data: [1], extra: true })).toEqual({ data: [1], extra: true });
  });

  it("finds the account's name and plan under their usual keys", () => {
    expect(accountName({ user: { name: "Ada" } })).toBe("Ada");
    expect(accountName({ email: "ada@example.com" })).toBe("ada@example.com");
    expect(accountName({ displayName: "  " })).toBeUndefined();
    expect(planName({ subscription: { plan: { name: "Family" } } })).toBe("Family");
    expect(planName(null)).toBeUndefined();
  });
});

describe("auth session reply", () => {
  it.each([
    ["a user", { user: { displayName: "Ada", email: "ada@example.com" } }, { signedIn: true, name: "Ada", email: "ada@example.com" }],
    ["a refusal body (401)", { error: "Invalid session" }, { signedIn: false, reason: "Invalid session" }],
    ["success false", { success: false, message: "Login required" }, { signedIn: false, reason: "Login required" }],
    ["a null user", { user: null }, { signedIn: false, reason: undefined }],
    ["no JSON body", { success: true }, { signedIn: true, name: undefined, email: undefined }],
    ["not an object", null, { signedIn: false }],
  ])("%s", (_name, body, expected) => {
    expect(readAuthSession(body)).toEqual(expected);
  });
});

describe("formatting", () => {
  it("formats sizes", () => {
    expect(formatBytes(0)).toBe("0 B");
    expect(formatBytes(1536)).toBe("1.5 KB");
    expect(formatBytes(48318382080)).toBe("45 GB");
    expect(formatBytes(-1)).toBe("—");
  });

  it("formats times relative to now, and unreadable ones as the fallback", () => {
    const now = Date.parse("2026-12-14T12:00:00Z");
    expect(formatRelativeTime("2026-12-14T11:59:40+00:00", now)).toBe("just now");
    expect(formatRelativeTime("2026-12-14T12:00:20Z", now)).toBe("just now");
    expect(formatRelativeTime("2026-12-14T11:55:00+00:00", now)).toBe("5 minutes ago");
    expect(formatRelativeTime("2026-12-14T11:59:00Z", now)).toBe("1 minute ago");
    expect(formatRelativeTime("2026-12-14T09:00:00Z", now)).toBe("3 hours ago");
    expect(formatRelativeTime("2026-12-14T11:00:00Z", now)).toBe("1 hour ago");
    expect(formatRelativeTime("2026-12-11T12:00:00Z", now)).toBe("3 days ago");
    expect(formatRelativeTime("2026-12-13T12:00:00Z", now)).toBe("yesterday");
    // Older than two weeks, or in the future: the date and the time, never a bare date.
    process.env.TZ = "UTC";
    expect(formatRelativeTime("2026-10-01T08:05:00Z", now)).toBe("2026-10-01 08:05");
    expect(formatRelativeTime("2026-12-15T23:59:00Z", now)).toBe("2026-12-15 23:59");
    expect(formatRelativeTime(null, now)).toBe("never");
    expect(formatRelativeTime("", now, "unknown")).toBe("unknown");
    expect(formatRelativeTime("garbage", now)).toBe("never");
  });

  it("writes an action's running time as minutes and seconds, hours when it gets that long", () => {
    const cases: [number, string][] = [
      [0, "0:00"],
      [7_900, "0:07"],
      [65_000, "1:05"],
      [12 * 60_000 + 5_000, "12:05"],
      [3_723_000, "1:02:03"],
      [-5_000, "0:00"],
      [Number.NaN, "0:00"],
    ];
    for (const [ms, text] of cases) expect(formatElapsed(ms), String(ms)).toBe(text);
  });

  it("names the drive's state: a running sync with its jobs, an error over everything, never synced is not up to date", () => {
    const synced = "2026-12-14T11:00:00Z";
    const cases: [{ state: string; workerActive: boolean; activeJobs: number; lastSuccessfulSyncAt?: string | null }, string, boolean][] = [
      [{ state: "idle", workerActive: false, activeJobs: 0, lastSuccessfulSyncAt: synced }, "Up to date", false],
      [{ state: "idle", workerActive: false, activeJobs: 0, lastSuccessfulSyncAt: null }, "Not synced yet", false],
      [{ state: "syncing", workerActive: true, activeJobs: 3 }, "Syncing · 3 jobs", true],
      [{ state: "syncing", workerActive: true, activeJobs: 1 }, "Syncing · 1 job", true],
      [{ state: "syncing", workerActive: false, activeJobs: 0 }, "Syncing", true],
      // Jobs at work while the stored state still reads idle: the sync is under way all the same.
      [{ state: "idle", workerActive: true, activeJobs: 2 }, "Syncing · 2 jobs", true],
      [{ state: "error", workerActive: true, activeJobs: 1 }, "Sync error", true],
      [{ state: "paused", workerActive: false, activeJobs: 0 }, "Paused", false],
    ];
    for (const [status, text, busy] of cases) {
      expect(driveStateLabel(status).text, JSON.stringify(status)).toBe(text);
      expect(driveBusy(status), JSON.stringify(status)).toBe(busy);
    }
  });

  it("names the home tunnel's state", () => {
    expect(tunnelStateLabel(false, "service_unavailable").text).toBe("Service unavailable");
    expect(tunnelStateLabel(true, "Running")).toEqual({ text: "On", tone: "good" });
    expect(tunnelStateLabel(true, "StartPending")).toEqual({ text: "StartPending", tone: "busy" });
    expect(tunnelStateLabel(false, "Missing").text).toBe("Off");
  });
});

describe("the drive's question about deletions it held back", () => {
  it("reads the count from the program's exact sentence and from nothing else", () => {
    expect(heldDeletionCount("Kossam found 51 files deleted here. Confirm to delete them on the drive too, or restore them.")).toBe(51);
    expect(heldDeletionCount("Kossam found 1200 files deleted here. Confirm to delete them on the drive too, or restore them.")).toBe(1200);
    expect(heldDeletionCount("Kossam is up to date (3 files).")).toBeNull();
    expect(heldDeletionCount("Kossam found 51 files deleted here.")).toBeNull();
    expect(heldDeletionCount("")).toBeNull();
  });
});
