// The VPN node list as the widget shows it, and the connect request built from the user's choice
// and the measured latencies.
import { isRecord, pickString } from "../shared/data";
import type { VpnConnectRequest, VpnNodeLatency } from "../shared/records";

export interface VpnNode {
  id: string;
  name: string;
  location?: string;
  latencyTestUrl?: string;
  /** Home servers that the backend lists beside the VPN nodes. */
  homeServer: boolean;
}

export type LatencyMap = Record<string, VpnNodeLatency | undefined>;

/** The nodes of `get_vpn_nodes`' reply, in the reply's order, each id once. */
export function readNodes(reply: unknown): VpnNode[] {
  const list = isRecord(reply) && Array.isArray(reply.nodes) ? reply.nodes : Array.isArray(reply) ? reply : [];
  const seen = new Set<string>();
  const nodes: VpnNode[] = [];
  for (const item of list) {
    if (!isRecord(item)) continue;
    const nodeId = pickString(item, ["nodeId"]);
    const id = nodeId ?? pickString(item, ["id", "serverId", "publicKey"]);
    if (!id || seen.has(id)) continue;
    seen.add(id);
    const name = pickString(item, ["name", "displayName", "label", "serverName", "hostname", "city"]) ?? id;
    const placeParts = [pickString(item, ["city"]), pickString(item, ["region"]), pickString(item, ["country", "countryName", "countryCode"])];
    const place = placeParts.filter((part): part is string => Boolean(part) && part !== name);
    nodes.push({
      id,
      name,
      location: place.length ? place.join(", ") : undefined,
      latencyTestUrl: pickString(item, ["latencyTestUrl"]),
      homeServer: nodeId === undefined,
    });
  }
  return nodes;
}

/** The reachable node with the smallest latency, if any. */
export function fastestNode(nodes: readonly VpnNode[], latencies: LatencyMap): string | null {
  let best: { id: string; ms: number } | null = null;
  for (const node of nodes) {
    const probe = latencies[node.id];
    if (!probe?.reachable || probe.latencyMs === null || probe.latencyMs === undefined) continue;
    if (!best || probe.latencyMs < best.ms) best = { id: node.id, ms: probe.latencyMs };
  }
  return best ? best.id : null;
}

/**
 * What `connect_vpn` gets: the node the user picked (when it is still listed), else the fastest
 * measured node, else no node and the backend chooses.
 */
export function connectRequest(selectedNodeId: string | null, nodes: readonly VpnNode[], latencies: LatencyMap): VpnConnectRequest {
  const latencyOf = (id: string) => {
    const probe = latencies[id];
    return probe?.reachable && typeof probe.latencyMs === "number" ? probe.latencyMs : null;
  };
  if (selectedNodeId && nodes.some((node) => node.id === selectedNodeId)) {
    return { selectedNodeId, latencyMs: latencyOf(selectedNodeId), selectionMode: "manual" };
  }
  const fastest = fastestNode(nodes, latencies);
  if (fastest) return { selectedNodeId: fastest, latencyMs: latencyOf(fastest), selectionMode: "fastest" };
  return { selectedNodeId: null, latencyMs: null, selectionMode: "auto" };
}

/** Nodes sorted for display: reachable ones by latency first, then the rest in list order. */
export function sortByLatency(nodes: readonly VpnNode[], latencies: LatencyMap): VpnNode[] {
  const rank = (node: VpnNode) => {
    const probe = latencies[node.id];
    return probe?.reachable && typeof probe.latencyMs === "number" ? probe.latencyMs : Number.POSITIVE_INFINITY;
  };
  return nodes
    .map((node, index) => ({ node, index }))
    .sort((a, b) => rank(a.node) - rank(b.node) || a.index - b.index)
    .map((entry) => entry.node);
}

