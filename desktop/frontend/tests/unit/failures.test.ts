// The failures people meet, as the program words them, each mapped to one plain sentence.
import { describe, expect, it } from "vitest";
import { classifyFailure, explainFailure, FAILURE_TEXTS, serviceProblemText } from "../../src/shared/failures";
import { hasLogin, signInMessage } from "../../src/shared/signin";

describe("failures in plain words", () => {
  it("maps the texts the program gives to what happened", () => {
    const cases: [string, string][] = [
      ['desktop login returned an error: HTTP 401 Unauthorized: {"error":"Invalid login credentials"}', "wrong-password"],
      ["desktop login returned an error: HTTP 400 Bad Request: {}", "wrong-password"],
      ["Supabase login is required before Kossam sync", "signed-out"],
      ["Velmora AI no longer accepts your sign-in. Sign in again.", "signed-out"],
      ["register desktop signing key", "unreachable"],
      ["request Kossam desktop discovery", "unreachable"],
      ["request Kossam bootstrap", "unreachable"],
      ["request Kossam file download", "unreachable"],
      ["request Kossam bootstrap returned an error: HTTP 500", "other"],
      ["request dashboard API: Couldn't connect to server for url (http://127.0.0.1:9/x)", "unreachable"],
      ["request desktop login: Could not resolve host: api.example", "unreachable"],
      ["request desktop login: Timeout was reached", "timed-out"],
      ["desktop session refresh returned an error: HTTP 503 Service Unavailable: down", "unavailable"],
      ["Kossam desktop service is in maintenance mode", "unavailable"],
      ["read the tunnel token: Permission denied (you are not in the velmora group)", "group"],
      ["not_found", "refused"],
      ["service_unavailable", "refused"],
      ["desktop session request returned an error: 409 Conflict", "other"],
      ["Docker is not installed", "other"],
      ["Morvek is still setting up. Please restart Velmora AI or reinstall the latest update if this keeps showing.", "vpn-setup"],
    ];
    for (const [text, kind] of cases) expect(classifyFailure(text), text).toBe(kind);
  });

  it("shows one sentence with the program's text kept as details, and unknown texts as they are", () => {
    const wrong = explainFailure('desktop login returned an error: HTTP 401 Unauthorized: {"error":"Invalid login credentials"}');
    expect(wrong.summary).toBe(FAILURE_TEXTS["wrong-password"]);
    expect(wrong.details).toContain("Invalid login credentials");
    expect(explainFailure("Docker is not installed")).toEqual({ kind: "other", summary: "Docker is not installed", details: null });
  });

  it("names what to run, never a file a package user does not have, and no internal name", () => {
    expect(serviceProblemText("not_running", "VPN")).toContain('"sudo systemctl start velmora-pelgrun"');
    expect(serviceProblemText("not_running", "home server")).toContain('"sudo systemctl start velmora-private-server"');
    for (const text of [serviceProblemText("not_running", "VPN"), FAILURE_TEXTS["vpn-setup"]]) {
      expect(text).not.toMatch(/README|Morvek/);
    }
  });

  it("reads the sign-in from the status: a stored login counts, the old status shape falls back", () => {
    expect(hasLogin({ authenticated: false, signedIn: true })).toBe(true);
    expect(hasLogin({ authenticated: true, signedIn: false })).toBe(false);
    expect(hasLogin({ authenticated: true })).toBe(true);
    expect(signInMessage({ authState: "session_expired", message: "x" })).toMatch(/no longer accepts your sign-in/);
    // A failed sign-in's own text shows in the form's error box only, never again above the form.
    expect(signInMessage({ authState: "error", message: "desktop login returned an error: HTTP 401" })).toBe("Sign in to start Kossam sync.");
    expect(signInMessage({ authState: "missing_login", message: "Signed out of Velmora AI desktop." })).toBe("Signed out of Velmora AI desktop.");
  });
});
