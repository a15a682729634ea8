// The Zendral home server: on/off with its tunnel state, peers and relay.
import { useState } from "react";
import { invoke } from "../shared/bridge";
import { plural, shortKey, tunnelStateLabel } from "../shared/format";
import type { HomeServerStatus } from "../shared/records";
import { HomeServerProblems } from "../shared/HomeServerProblems";
import { Badge, Button, Card, ErrorNote, Loading, Progress, Toggle, useAction, useAsync } from "../shared/ui";

export function HomeServerCard({ refreshKey, activity, compact = false, onManage }: {
  refreshKey: number;
  activity: string;
  compact?: boolean;
  onManage?: () => void;
}) {
  const status = useAsync(() => invoke<HomeServerStatus>("get_home_server_status"), [refreshKey]);
  const toggle = useAction();
  const [turning, setTurning] = useState<"on" | "off">("on");
  const current = status.data;

  const setEnabled = (enabled: boolean) => {
    setTurning(enabled ? "on" : "off");
    return toggle.run(async () => {
      status.setData(await invoke<HomeServerStatus>(enabled ? "enable_home_server" : "disable_home_server"));
    });
  };

  return (
    <Card title="Zendral home server" badge={current && <Badge label={tunnelStateLabel(current.enabled, current.tunnelState)} />}>
      {!compact && <p className="muted explain">Lets your other devices reach this computer and your home network from anywhere.</p>}
      {status.loading && !current && <Loading text="Reading home server status…" />}
      <ErrorNote error={status.error} />
      {(activity || toggle.busy) && (
        <Progress label={activity || (turning === "on" ? "Starting Zendral…" : "Stopping Zendral…")} startedAt={toggle.startedAt} />
      )}
      {current && <HomeServerProblems status={current} />}
      {current && (
        <>
          <Toggle
            label={current.enabled ? "Reachable from your other devices" : "Let your other devices reach this computer"}
            checked={current.enabled}
            disabled={toggle.busy || Boolean(activity)}
            onChange={(value) => void setEnabled(value)}
          />
          {!compact && (
            <dl className="facts">
              <div>
                <dt>Devices</dt>
                <dd>{plural(current.peerCount, "peer")}</dd>
              </div>
              <div>
                <dt>Port</dt>
                <dd>{current.listenPort}</dd>
              </div>
              <div>
                <dt title="A Velmora AI server that passes connections on when your devices cannot reach this computer directly">Relay</dt>
                <dd title={current.relayEndpoint ?? undefined}>{current.relayEndpoint ? "connected" : "direct only"}</dd>
              </div>
            </dl>
          )}
          {!compact && current.publicKey && (
            <p className="path" title={current.publicKey}>
              Key {shortKey(current.publicKey, 10)}
            </p>
          )}
        </>
      )}
      <ErrorNote error={toggle.error} onDismiss={toggle.clearError} />
      {onManage && (
        <div className="row">
          <Button kind="ghost" onClick={onManage}>
            Manage devices
          </Button>
        </div>
      )}
    </Card>
  );
}
