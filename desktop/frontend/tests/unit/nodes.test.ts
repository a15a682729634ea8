// The widget's VPN node list and connect request, and the surface picked by the query.
import { describe, expect, it } from "vitest";
import type { VpnNodeLatency } from "../../src/shared/records";
import { connectRequest, fastestNode, readNodes, sortByLatency } from "../../src/widget/nodes";
import { surfaceFromQuery } from "../../src/widget/surface";

const reply = {
  success: true,
  nodes: [
    { nodeId: "fra-1", name: "Frankfurt", country: "Germany", latencyTestUrl: "https://fra/latency" },
    { nodeId: "ams-1", city: "Amsterdam", country: "Netherlands", latencyTestUrl: "https://ams/latency" },
    { nodeId: "fra-1", name: "Frankfurt again" },
    { nodeId: "", name: "no id" },
    "not a record",
    { serverId: "home-7", name: "Ada's home", publicKey: "abc=" },
  ],
};

const ok = (ms: number): VpnNodeLatency => ({ reachable: true, latencyMs: ms, error: null });
const down: VpnNodeLatency = { reachable: false, latencyMs: null, error: "http_503" };

describe("VPN node list", () => {
  it("reads nodes in order, each id once, home servers marked", () => {
    expect(readNodes(reply)).toEqual([
      { id: "fra-1", name: "Frankfurt", location: "Germany", latencyTestUrl: "https://fra/latency", homeServer: false },
      { id: "ams-1", name: "Amsterdam", location: "Netherlands", latencyTestUrl: "https://ams/latency", homeServer: false },
      { id: "home-7", name: "Ada's home", location: undefined, latencyTestUrl: undefined, homeServer: true },
    ]);
  });

  it("reads nothing from replies without a node array", () => {
    expect(readNodes(null)).toEqual([]);
    expect(readNodes({ nodes: { fra: {} } })).toEqual([]);
  });

  it("picks the reachable node with the smallest latency", () => {
    const nodes = readNodes(reply);
    expect(fastestNode(nodes, { "fra-1": ok(40), "ams-1": ok(12), "home-7": down })).toBe("ams-1");
    expect(fastestNode(nodes, { "fra-1": down })).toBeNull();
    expect(fastestNode(nodes, { "fra-1": ok(0) })).toBe("fra-1");
  });

  it("connects to the chosen node, else the fastest, else lets the backend choose", () => {
    const nodes = readNodes(reply);
    const latencies = { "fra-1": ok(40), "ams-1": ok(12) };
    expect(connectRequest("fra-1", nodes, latencies)).toEqual({ selectedNodeId: "fra-1", latencyMs: 40, selectionMode: "manual" });
    expect(connectRequest("home-7", nodes, latencies)).toEqual({ selectedNodeId: "home-7", latencyMs: null, selectionMode: "manual" });
    expect(connectRequest(null, nodes, latencies)).toEqual({ selectedNodeId: "ams-1", latencyMs: 12, selectionMode: "fastest" });
    expect(connectRequest("gone-9", nodes, latencies)).toEqual({ selectedNodeId: "ams-1", latencyMs: 12, selectionMode: "fastest" });
    expect(connectRequest(null, nodes, {})).toEqual({ selectedNodeId: null, latencyMs: null, selectionMode: "auto" });
  });

  it("sorts reachable nodes by latency and keeps the rest in list order", () => {
    const nodes = readNodes(reply);
    expect(sortByLatency(nodes, { "home-7": ok(5), "fra-1": down }).map((node) => node.id)).toEqual(["home-7", "fra-1", "ams-1"]);
  });
});

describe("surface of index.html", () => {
  it.each([
    ["", "widget"],
    ["?surface=side-tab-button", "side-tab-button"],
    ["?surface=side-tab-popover", "side-tab-popover"],
    ["?surface=SIDE-TAB-POPOVER", "widget"],
    ["?surface=dashboard", "widget"],
    ["?surface=", "widget"],
    ["?other=1&surface=side-tab-popover", "side-tab-popover"],
  ] as const)("%s shows the %s", (search, surface) => {
    expect(surfaceFromQuery(search)).toBe(surface);
  });
});
