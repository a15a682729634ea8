// The Kossam drive: sync state, manual sync, the local folder and the drive provider.
import { invoke } from "../shared/bridge";
import { formatRelativeTime, plural, syncStateLabel } from "../shared/format";
import type { SyncStatus } from "../shared/records";
import { Badge, Button, Card, ErrorNote, useAction } from "../shared/ui";

export function DriveCard({ status, onChanged, compact = false }: { status: SyncStatus; onChanged: () => void; compact?: boolean }) {
  const sync = useAction();
  const folder = useAction();
  const provider = useAction();
  const label = syncStateLabel(status.workerActive && status.state !== "error" ? "syncing" : status.state);

  const syncNow = () => {
    const running = sync.run(() => invoke("request_manual_sync"));
    onChanged();
    void running.finally(onChanged);
  };

  return (
    <Card title="Kossam drive" badge={<Badge label={label} />}>
      <p className="status-line">{status.message}</p>
      {!compact && (
        <dl className="facts">
          <div>
            <dt>Last sync</dt>
            <dd>{formatRelativeTime(status.lastSuccessfulSyncAt, Date.now())}</dd>
          </div>
          <div>
            <dt>Files</dt>
            <dd>{status.localItemCount.toLocaleString("en-US")}</dd>
          </div>
          <div>
            <dt>Waiting</dt>
            <dd>{status.pendingMutationCount ? plural(status.pendingMutationCount, "change") : "none"}</dd>
          </div>
        </dl>
      )}
      {!compact && status.kossamFolder && (
        <p className="path" title={status.kossamFolder}>
          {status.kossamFolder}
        </p>
      )}
      {!status.providerRunning && (
        <div className="inline-warning">
          <span>The drive folder is not connected.</span>
          <Button kind="ghost" busy={provider.busy} onClick={() => void provider.run(async () => { await invoke("start_windows_provider"); onChanged(); })}>
            Connect
          </Button>
        </div>
      )}
      <ErrorNote error={provider.error} onDismiss={provider.clearError} />
      <ErrorNote error={sync.error} onDismiss={sync.clearError} />
      <ErrorNote error={folder.error} onDismiss={folder.clearError} />
      <div className="row">
        <Button kind="primary" busy={sync.busy} onClick={syncNow}>
          Sync now
        </Button>
        <Button busy={folder.busy} onClick={() => void folder.run(() => invoke("open_kossam_folder"))}>
          Open folder
        </Button>
      </div>
    </Card>
  );
}
