// The self-contained dashboard's routes and the rows of each cached section.
import { describe, expect, it } from "vitest";
import { routeFromQuery, sectionRows, sectionsForRoute } from "../../src/standalone/sections";

describe("self-contained dashboard", () => {
  it("takes its route from desktopRoute, the overview by default", () => {
    expect(routeFromQuery("?desktopRoute=/app/usage")).toBe("/app/usage");
    expect(routeFromQuery("")).toBe("/app/dashboard");
    expect(routeFromQuery("?desktopRoute=")).toBe("/app/dashboard");
  });

  it("shows the sections of a route, all of them for an unknown one", () => {
    expect(sectionsForRoute("/app/usage")).toEqual(["usage"]);
    expect(sectionsForRoute("/app/store/chat/0123456789abcdef01234567")).toEqual(["storeData"]);
    expect(sectionsForRoute("/app/nowhere")).toHaveLength(6);
  });

  it("draws each stored section, and nothing for one never stored", () => {
    expect(sectionRows("accountSummary", { profile: { displayName: "Ada", email: "ada@example.com" }, billing: { planName: "Pro" } })).toEqual([
      { label: "Name", value: "Ada" },
      { label: "Email", value: "ada@example.com" },
      { label: "Plan", value: "Pro" },
    ]);
    expect(sectionRows("accountSummary", { profile: null, billing: null })).toEqual([{ label: "Plan", value: "Unavailable" }]);
    expect(sectionRows("aiSession", { ready: false, status: "warming", models: null, recent: null, tokenAvailable: false })).toEqual([
      { label: "Assistant", value: "Warming up" },
      { label: "Models", value: "0" },
      { label: "Recent conversations", value: "0" },
    ]);
    expect(sectionRows("notifications", [{ title: "Hello" }])).toEqual([{ label: "#1", value: "Hello" }]);
    expect(sectionRows("notifications", null)).toEqual([]);
    expect(sectionRows("usage", { usage: null, premiumAi: { creditsLeft: 3 }, zarvoLimits: null })).toEqual([{ label: "Premium AI · credits left", value: "3" }]);
  });
});
