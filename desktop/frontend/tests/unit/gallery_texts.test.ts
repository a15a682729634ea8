// The gallery's Docker check and address, as the program reports them, in the words the page shows.
import { describe, expect, it } from "vitest";
import { dockerReadinessText, homeNetworkUrl } from "../../src/shared/format";

describe("gallery texts", () => {
  it("never shows the exit-status notation", () => {
    const cases: [string, RegExp][] = [
      ["docker exited with status Some(0); docker compose exited with status Some(125)", /"docker compose" did not work.*status 125/],
      ["docker exited with status Some(1); docker compose exited with status Some(1)", /did not run for this account.*status 1\b/],
      ["docker exited with status None; docker compose exited with status Some(0)", /did not run.*a signal/],
      ["docker exited with status Some(0); docker compose exited with status None", /"docker compose" did not work.*a signal/],
    ];
    for (const [message, text] of cases) {
      expect(dockerReadinessText(message), message).toMatch(text);
      expect(dockerReadinessText(message)).not.toMatch(/Some\(|None/);
    }
    expect(dockerReadinessText("docker command unavailable: program not found")).toBe("docker command unavailable: program not found");
  });

  it("gives no loopback address as the home-network address", () => {
    expect(homeNetworkUrl("http://127.0.0.1:2283")).toBeNull();
    expect(homeNetworkUrl("http://localhost:2283")).toBeNull();
    expect(homeNetworkUrl("not a url")).toBeNull();
    expect(homeNetworkUrl("http://192.168.1.42:2283")).toBe("http://192.168.1.42:2283");
  });
});
