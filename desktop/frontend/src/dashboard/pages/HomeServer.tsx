// The home server: on/off, the devices (peers) allowed in with their traffic, and the devices of the home network.
import { useState, type FormEvent } from "react";
import { invoke } from "../../shared/bridge";
import { formatBytes, formatRelativeTime, plural, shortKey, tunnelStateLabel } from "../../shared/format";
import { listOf } from "../../shared/data";
import { useShellEvent, useShownAgain } from "../../shared/hooks";
import type { HomeServerActivity, HomeServerStatus, LanDevice, PeerStats } from "../../shared/records";
import { Badge, Button, Card, DataList, ErrorNote, Loading, Progress, Toggle, useAction, useAsync, type AsyncState } from "../../shared/ui";
import { HomeServerProblems } from "../../shared/HomeServerProblems";
import { PageHeader } from "../components";

function StatusCard({ status }: { status: AsyncState<HomeServerStatus> }) {
  const toggle = useAction();
  const [pending, setPending] = useState("");
  // The program's own label while an enable or disable runs, also one started from another window.
  const [activity, setActivity] = useState("");
  const [eventError, setEventError] = useState<string | null>(null);
  useShellEvent<HomeServerActivity>("home-server-activity", (payload) => {
    const label = typeof payload?.label === "string" ? payload.label : "";
    setActivity(label);
    if (!label && !toggle.busy) void status.reload();
  }, setEventError);
  const current = status.data;
  const setEnabled = (enabled: boolean) => {
    if (toggle.busy) return;
    setPending(enabled ? "Starting Zendral…" : "Stopping Zendral…");
    void toggle
      .run(async () => status.setData(await invoke<HomeServerStatus>(enabled ? "enable_home_server" : "disable_home_server")))
      .finally(() => setPending(""));
  };
  const working = activity || pending;
  return (
    <Card title="Zendral home server" badge={current && <Badge label={tunnelStateLabel(current.enabled, current.tunnelState)} />}>
      {status.loading && !current && <Loading />}
      <ErrorNote error={status.error} />
      {current && <HomeServerProblems status={current} />}
      {current && (
        <>
          <Toggle label="Let my other devices reach this computer" checked={current.enabled} disabled={Boolean(working)} onChange={setEnabled} />
          {working && <Progress label={working} startedAt={toggle.startedAt} />}
          <DataList
            rows={[
              { label: "Tunnel", value: current.tunnelState === "service_unavailable" ? "Service not available" : current.tunnelState },
              { label: "Peers", value: String(current.peerCount) },
              { label: "Port", value: String(current.listenPort) },
              { label: "Relay", value: current.relayEndpoint ?? "Direct connections only" },
              { label: "Public key", value: shortKey(current.publicKey, 12) },
            ]}
          />
        </>
      )}
      <ErrorNote error={toggle.error} onDismiss={toggle.clearError} />
      <ErrorNote error={eventError} />
    </Card>
  );
}

function AddPeerForm({ onAdded }: { onAdded: () => void }) {
  const [publicKey, setPublicKey] = useState("");
  const [userId, setUserId] = useState("");
  const [wgIp, setWgIp] = useState("");
  const action = useAction();
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const done = await action.run(async () => {
      await invoke("add_home_server_peer", { publicKey: publicKey.trim(), userId: userId.trim(), wgIp: wgIp.trim() || null });
      return true;
    });
    if (done) {
      setPublicKey("");
      setUserId("");
      setWgIp("");
      onAdded();
    }
  };
  return (
    <form className="form form-inline" onSubmit={submit}>
      <label className="field field-wide">
        <span>Device public key</span>
        <input required value={publicKey} onChange={(e) => setPublicKey(e.target.value)} placeholder="44 characters of Base64" />
      </label>
      <label className="field">
        <span>User</span>
        <input value={userId} onChange={(e) => setUserId(e.target.value)} placeholder="optional" />
      </label>
      <label className="field">
        <span>Tunnel address</span>
        <input value={wgIp} onChange={(e) => setWgIp(e.target.value)} placeholder="assigned when empty" />
      </label>
      <Button type="submit" kind="primary" busy={action.busy}>
        Add device
      </Button>
      <ErrorNote error={action.error} onDismiss={action.clearError} />
    </form>
  );
}

function PeersCard({ onChanged, shown }: { onChanged: () => void; shown: number }) {
  const peers = useAsync(async () => listOf(await invoke("get_home_server_peer_stats"), ["peers"]) as PeerStats[], [shown]);
  const remove = useAction();
  const [removing, setRemoving] = useState<string | null>(null);
  const reload = () => {
    void peers.reload();
    onChanged();
  };
  const removePeer = (publicKey: string) => {
    if (remove.busy) return;
    setRemoving(publicKey);
    void remove
      .run(async () => {
        await invoke("remove_home_server_peer", { publicKey });
        reload();
      })
      .finally(() => setRemoving(null));
  };
  const now = Date.now();
  return (
    <Card title="Devices allowed in" actions={<Button kind="ghost" busy={peers.loading && Boolean(peers.data)} onClick={() => void peers.reload()}>Refresh</Button>}>
      <ErrorNote error={peers.error} />
      {peers.loading && !peers.data && <Loading />}
      {peers.data && !peers.data.length && <p className="muted">No devices have been added yet.</p>}
      {peers.data && peers.data.length > 0 && (
        <table className="table">
          <thead>
            <tr>
              <th>Device</th>
              <th>Address</th>
              <th>Last seen</th>
              <th>Traffic</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {peers.data.map((peer) => (
              <tr key={peer.publicKey}>
                <td>
                  <div>{peer.userId || "Unnamed device"}</div>
                  <div className="muted small mono" title={peer.publicKey}>
                    {shortKey(peer.publicKey)}
                  </div>
                </td>
                <td className="mono">
                  {peer.wgIp}
                  {peer.endpointPublicIp && <div className="muted small">from {peer.endpointPublicIp}</div>}
                </td>
                <td>{formatRelativeTime(peer.lastHandshakeAt, now)}</td>
                <td className="small">
                  ↑ {formatBytes(peer.bytesSent)} · ↓ {formatBytes(peer.bytesReceived)}
                </td>
                <td>
                  <Button kind="ghost" busy={removing === peer.publicKey} disabled={remove.busy} onClick={() => removePeer(peer.publicKey)}>
                    Remove
                  </Button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <ErrorNote error={remove.error} onDismiss={remove.clearError} />
      <AddPeerForm onAdded={reload} />
    </Card>
  );
}

function DevicesCard({ shown }: { shown: number }) {
  const devices = useAsync(async () => listOf(await invoke("get_local_devices"), ["devices"]) as LanDevice[], [shown]);
  // The service scans again when its list is a few minutes old; reading it is how a rescan is asked for.
  return (
    <Card title="On your home network" actions={<Button kind="ghost" busy={devices.loading && Boolean(devices.data)} onClick={() => void devices.reload()}>Rescan</Button>}>
      <ErrorNote error={devices.error} />
      {devices.loading && !devices.data && <Loading />}
      {devices.data && !devices.data.length && <p className="muted">No devices found yet. The network is scanned in the background.</p>}
      {devices.data && devices.data.length > 0 && (
        <>
          <p className="muted small">{plural(devices.data.length, "device")} seen.</p>
          <table className="table">
            <thead>
              <tr>
                <th>Device</th>
                <th>Address</th>
                <th>Type</th>
                <th>Maker</th>
                <th>State</th>
              </tr>
            </thead>
            <tbody>
              {devices.data.map((device) => (
                <tr key={device.ip}>
                  <td>
                    {device.hostname ?? "Unnamed device"}
                    {device.isLocalHost && <span className="tag">this computer</span>}
                  </td>
                  <td className="mono">
                    {device.ip}
                    {device.mac && <div className="muted small">{device.mac}</div>}
                  </td>
                  <td>{device.deviceType ?? "—"}</td>
                  <td>{device.vendor ?? "—"}</td>
                  <td className="nowrap">
                    <span className={`dot ${device.isOnline ? "dot-good" : "dot-off"}`} /> {device.isOnline ? "online" : device.state ?? "offline"}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}
    </Card>
  );
}

export function HomeServer() {
  const [shown, setShown] = useState(0);
  const status = useAsync(() => invoke<HomeServerStatus>("get_home_server_status"), [shown]);
  useShownAgain(() => setShown((count) => count + 1));
  return (
    <>
      <PageHeader title="Home server" subtitle="Reach this computer and your home network from your other devices." />
      <div className="grid">
        <StatusCard status={status} />
        <DevicesCard shown={shown} />
      </div>
      <PeersCard shown={shown} onChanged={() => void status.reload()} />
    </>
  );
}
