// The dashboard's first route and the page each route shows.
import { describe, expect, it } from "vitest";
import { chooseInitialRoute, pageForRoute, routeFromHash } from "../../src/dashboard/routing";

describe("first route of the dashboard", () => {
  it.each([
    ["the global wins over hash and query", { initialRoute: "/app/billing", hash: "#/app/store", search: "?desktopRoute=/app/usage" }, "/app/billing"],
    ["the hash when the global is unset", { initialRoute: undefined, hash: "#/app/store", search: "?desktopRoute=/app/usage" }, "/app/store"],
    ["the query when global and hash give nothing", { initialRoute: undefined, hash: "", search: "?desktopRoute=/app/usage" }, "/app/usage"],
    ["the default for a query without a slash", { initialRoute: undefined, hash: "", search: "?desktopRoute=app/store" }, "/app/dashboard"],
    ["a global without a slash is passed over", { initialRoute: "app/billing", hash: "#/app/store", search: "" }, "/app/store"],
    ["a global that is not a text is passed over", { initialRoute: 42, hash: "", search: "" }, "/app/dashboard"],
    ["a hash without a slash is passed over", { initialRoute: null, hash: "#app/store", search: "?desktopRoute=/app/usage" }, "/app/usage"],
    ["the hash keeps its query", { initialRoute: undefined, hash: "#/app/store?tab=plans", search: "" }, "/app/store?tab=plans"],
    ["nothing at all", { initialRoute: undefined, hash: "", search: "" }, "/app/dashboard"],
  ])("%s", (_name, sources, expected) => {
    expect(chooseInitialRoute(sources)).toBe(expected);
  });
});

describe("routes after the start", () => {
  it("reads the hash the shell sets, with or without a slash", () => {
    expect(routeFromHash("#/app/usage")).toBe("/app/usage");
    expect(routeFromHash("#app/settings")).toBe("/app/settings");
    expect(routeFromHash("")).toBe("/app/dashboard");
    expect(routeFromHash("#")).toBe("/app/dashboard");
  });

  it.each([
    ["/app/dashboard", "overview"],
    ["/app", "overview"],
    ["/app/billing", "billing"],
    ["/app/billing/chat/0123456789abcdef01234567", "billing"],
    ["/app/store?tab=plans", "store"],
    ["/app/storefront", "not-found"],
    ["/app/premium-ai", "ai"],
    ["/app/home-server/", "home-server"],
    ["/app/unknown", "not-found"],
  ] as const)("%s shows %s", (route, page) => {
    expect(pageForRoute(route)).toBe(page);
  });
});
