// The dashboard's HTTP client: targets, bodies, the form-data refusal and failure texts.
import { describe, expect, it } from "vitest";
import { ApiError, apiCall, apiRequest, buildApiRequest, failureText, FORM_DATA_REFUSED, requestBody, requestTarget } from "../../src/dashboard/api";
import { installFakeShell } from "./shell";

describe("request target", () => {
  it.each([
    ["/user/profile", undefined, "/user/profile"],
    ["https://api.velmora.example/user/profile?x=1", undefined, "/user/profile?x=1"],
    ["http://other.host:8080/api/notifications", { limit: 20 }, "/api/notifications?limit=20"],
    ["/api/web-ai/history?limit=1", { before: "2026-12-01" }, "/api/web-ai/history?limit=1&before=2026-12-01"],
    ["/search?", { q: "a b&c" }, "/search?q=a+b%26c"],
    ["/x?a=1&", { b: 2 }, "/x?a=1&b=2"],
    ["/x", { skipped: undefined, alsoSkipped: null, flag: false }, "/x?flag=false"],
    ["  user/profile  ", undefined, "user/profile"],
  ] as const)("%s with %o gives %s", (url, params, expected) => {
    expect(requestTarget(url, params)).toBe(expected);
  });
});

describe("request body", () => {
  it("sends JSON text as its value, other text as text, and no body as null", () => {
    expect(requestBody('{"name":"Ada"}')).toEqual({ name: "Ada" });
    expect(requestBody("[1,2]")).toEqual([1, 2]);
    expect(requestBody("plain words")).toBe("plain words");
    expect(requestBody(undefined)).toBeNull();
    expect(requestBody(null)).toBeNull();
    expect(requestBody(false)).toBe(false);
    expect(requestBody({ a: 1 })).toEqual({ a: 1 });
  });

  it("upper-cases the method and defaults to GET", () => {
    expect(buildApiRequest("/x")).toEqual({ method: "GET", url: "/x", body: null });
    expect(buildApiRequest("/x", { method: "patch", body: "{}" })).toEqual({ method: "PATCH", url: "/x", body: {} });
  });
});

describe("desktop_api_request", () => {
  it("carries every request as one DashboardApiRequest", async () => {
    const calls = installFakeShell(() => ({ status: 200, ok: true, body: { ok: 1 } }));
    await apiRequest("https://any.host/api/store/my-store-plans", { method: "post", params: { page: 2 }, body: '{"a":1}' });
    expect(calls).toEqual([{ command: "desktop_api_request", args: { request: { method: "POST", url: "/api/store/my-store-plans?page=2", body: { a: 1 } } } }]);
  });

  it("refuses a form-data body in the page and sends nothing", async () => {
    const calls = installFakeShell(() => ({ status: 200, ok: true, body: {} }));
    const form = new FormData();
    form.append("avatar", "bytes");
    await expect(apiRequest("/user/avatar", { method: "POST", body: form })).rejects.toThrow(FORM_DATA_REFUSED);
    expect(FORM_DATA_REFUSED).toBe("Desktop FormData requests are not supported yet.");
    expect(calls).toEqual([]);
  });

  it("throws ApiError with the backend's text for a failure status", async () => {
    installFakeShell(() => ({ status: 404, ok: false, body: { error: "Profile not found" } }));
    const failure = await apiCall("/user/profile").catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(ApiError);
    expect((failure as ApiError).status).toBe(404);
    expect((failure as ApiError).message).toBe("Profile not found");
  });

  it("names the status when the failure body says nothing", () => {
    expect(failureText(500, { success: false })).toBe("The server answered with status 500.");
    expect(failureText(422, { error: { message: "Email is taken" } })).toBe("Email is taken");
    expect(failureText(401, { message: "Session expired" })).toBe("Session expired");
    expect(failureText(502, "Bad gateway")).toBe("The server answered with status 502.");
  });

  it("passes a rejection of the command on unchanged", async () => {
    installFakeShell(() => Promise.reject("Supabase login is required before Kossam sync"));
    await expect(apiCall("/usage")).rejects.toThrow("Supabase login is required before Kossam sync");
  });
});
