// The Pelgrun VPN: node list with measured latencies, node choice, auto-connect, connect and disconnect.
import { useEffect, useMemo, useRef, useState } from "react";
import { errorText, invoke } from "../shared/bridge";
import { formatLatency, vpnStateLabel } from "../shared/format";
import type { VpnNodeLatency, VpnPreferences, VpnStatus } from "../shared/records";
import { serviceProblemText } from "../shared/failures";
import { Badge, Button, Card, ErrorNote, FailureDetails, Loading, Progress, Toggle, useAction, useAsync } from "../shared/ui";
import { connectRequest, readNodes, sortByLatency, type LatencyMap, type VpnNode } from "./nodes";

export function VpnCard({ refreshKey, compact = false }: { refreshKey: number; compact?: boolean }) {
  const status = useAsync(() => invoke<VpnStatus>("get_vpn_status"), [refreshKey]);
  const nodeList = useAsync(async () => readNodes(await invoke("get_vpn_nodes")), []);
  const [latencies, setLatencies] = useState<LatencyMap>({});
  const [measuring, setMeasuring] = useState(false);
  const measuringNow = useRef(false);
  // The list a show asked to measure while a round was under way; measured once that round ends.
  const measureNext = useRef<readonly VpnNode[] | null>(null);
  const [pending, setPending] = useState<"connect" | "disconnect" | null>(null);
  const toggle = useAction();
  const prefs = useAction();
  const nodes = nodeList.data ?? [];

  const probeAll = (list: readonly VpnNode[]) =>
    Promise.all(
      list
        .filter((node) => node.latencyTestUrl)
        .map(async (node) => {
          let result: VpnNodeLatency;
          try {
            result = await invoke<VpnNodeLatency>("measure_vpn_node_latency", { url: node.latencyTestUrl });
          } catch (failure) {
            result = { reachable: false, latencyMs: null, error: errorText(failure) };
          }
          setLatencies((current) => ({ ...current, [node.id]: result }));
        }),
    );

  // A round under way began before the show that asks again, so it cannot stand for it: any number of
  // such asks make one more round once it ends, never a second round at the same time.
  const measure = async (list: readonly VpnNode[]) => {
    if (measuringNow.current) {
      measureNext.current = list;
      return;
    }
    measuringNow.current = true;
    setMeasuring(true);
    for (let next: readonly VpnNode[] | null = list; next; ) {
      await probeAll(next);
      next = measureNext.current;
      measureNext.current = null;
    }
    measuringNow.current = false;
    setMeasuring(false);
  };
  // A card that is gone measures nothing more.
  useEffect(
    () => () => {
      measureNext.current = null;
    },
    [],
  );

  // Latencies change with the network: measure whenever the window is shown, not only once.
  useEffect(() => {
    if (!compact && nodeList.data?.length) void measure(nodeList.data);
  }, [nodeList.data, compact, refreshKey]);

  const current = status.data;
  const problem = current?.state === "service_unavailable" ? serviceProblemText(current.serviceProblem, "VPN", current.serviceError) : null;
  const label = pending === "connect"
    ? { text: "Connecting", tone: "busy" as const }
    : pending === "disconnect"
      ? { text: "Disconnecting", tone: "busy" as const }
      : current
        ? vpnStateLabel(current.state)
        : { text: "…", tone: "off" as const };
  const selected = current?.selectedNodeId ?? null;
  const connectedNode = nodes.find((node) => node.id === current?.connectedNodeId);
  const sorted = useMemo(() => sortByLatency(nodes, latencies), [nodes, latencies]);

  const savePreferences = (autoConnectOnLogin: boolean, selectedNodeId: string | null) =>
    prefs.run(async () => {
      const saved = await invoke<VpnPreferences>("set_vpn_preferences", { request: { autoConnectOnLogin, selectedNodeId } });
      if (current) status.setData({ ...current, ...saved });
    });

  const runToggle = (kind: "connect" | "disconnect", call: () => Promise<VpnStatus>) => {
    if (toggle.busy) return;
    setPending(kind);
    void toggle
      .run(async () => {
        status.setData(await call());
        return true;
      })
      .then((done) => {
        // A failed connect leaves the last status untrue (the service may have stopped): read it again.
        if (!done) void status.reload();
      })
      .finally(() => setPending(null));
  };
  const connect = () => runToggle("connect", () => invoke<VpnStatus>("connect_vpn", { request: connectRequest(selected, nodes, latencies) }));
  const disconnect = () => runToggle("disconnect", () => invoke<VpnStatus>("disconnect_vpn"));
  const target = nodes.find((node) => node.id === connectRequest(selected, nodes, latencies).selectedNodeId);
  const connectedName = connectedNode?.name ?? current?.connectedNodeId ?? null;

  return (
    <Card title="Pelgrun VPN" badge={<Badge label={label} />}>
      {status.loading && !current && <Loading text="Reading VPN status…" />}
      <ErrorNote error={status.error} />
      {!compact && <p className="muted explain">Sends this computer's internet traffic through a Velmora AI server you pick.</p>}
      {/* While a connect or disconnect runs, the last status ("Pelgrun is off.") is no longer true. */}
      {current && !pending && !problem && <p className="status-line">{current.message}</p>}
      {current && !pending && problem && (
        <div className="inline-warning service-problem">
          <span>{problem}</span>
          <FailureDetails text={current.message} />
        </div>
      )}
      {current?.connected && connectedName && !pending && (
        <p className="connected-node">
          Connected to <strong>{connectedName}</strong>
        </p>
      )}
      {pending === "connect" && (
        <Progress label={target ? `Connecting to ${target.name}…` : "Connecting…"} startedAt={toggle.startedAt} hint="Setting up the tunnel can take most of a minute." />
      )}
      {pending === "disconnect" && <Progress label="Disconnecting…" startedAt={toggle.startedAt} />}
      {!pending && current?.reconnecting && <Progress label="Connecting…" />}

      {!compact && (
        <div className="node-list" role="radiogroup" aria-label="VPN location">
          <label className={`node${selected === null ? " is-selected" : ""}`}>
            <input type="radio" name="vpn-node" checked={selected === null} disabled={prefs.busy || !current} onChange={() => void savePreferences(current?.autoConnectOnLogin ?? false, null)} />
            <span className="node-name">Fastest location</span>
            <span className="node-meta">{measuring ? "measuring…" : "picked by latency"}</span>
          </label>
          {sorted.map((node) => {
            const probe = latencies[node.id];
            return (
              <label key={node.id} className={`node${selected === node.id ? " is-selected" : ""}`}>
                <input type="radio" name="vpn-node" checked={selected === node.id} disabled={prefs.busy || !current} onChange={() => void savePreferences(current?.autoConnectOnLogin ?? false, node.id)} />
                <span className="node-name">
                  {node.name}
                  {node.homeServer && <span className="tag">home</span>}
                  {current?.connectedNodeId === node.id && <span className="tag tag-good">connected</span>}
                </span>
                <span className="node-meta">{node.location}</span>
                <span className={`latency${probe && !probe.reachable ? " is-bad" : ""}`} title={probe?.error ?? undefined}>
                  {probe ? (probe.reachable ? formatLatency(probe.latencyMs) : "no answer") : node.latencyTestUrl ? "…" : "—"}
                </span>
              </label>
            );
          })}
          {nodeList.loading && !nodes.length && <Loading text="Loading locations…" />}
          {!nodeList.loading && !nodeList.error && !nodes.length && <p className="muted">No VPN locations are available.</p>}
        </div>
      )}
      <ErrorNote error={nodeList.error} />
      {!compact && (
        <div className="row row-spread">
          <Toggle label="Connect at start-up" checked={current?.autoConnectOnLogin ?? false} disabled={!current || prefs.busy} onChange={(value) => void savePreferences(value, selected)} />
          {!nodeList.loading && (
            <Button kind="ghost" disabled={measuring} onClick={() => void nodeList.reload().then(() => setLatencies({}))}>
              Refresh
            </Button>
          )}
        </div>
      )}
      <ErrorNote error={prefs.error} onDismiss={prefs.clearError} />
      {/* With the service itself unusable its note above says why; the connect's own text would only repeat it worse. */}
      {!problem && <ErrorNote error={toggle.error} onDismiss={toggle.clearError} />}
      <div className="row">
        {current?.connected || current?.reconnecting ? (
          <Button kind="danger" busy={pending === "disconnect"} disabled={toggle.busy} onClick={disconnect}>
            Disconnect
          </Button>
        ) : (
          <Button kind="primary" busy={pending === "connect"} disabled={!current || toggle.busy} onClick={connect}>
            Connect
          </Button>
        )}
      </div>
    </Card>
  );
}
