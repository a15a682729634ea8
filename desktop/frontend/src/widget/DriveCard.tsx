// The Kossam drive: sync state, manual sync, the local folder and the drive provider.
import { invoke } from "../shared/bridge";
import { driveBusy, driveStateLabel, formatRelativeTime, heldDeletionCount, plural } from "../shared/format";
import type { SyncStatus } from "../shared/records";
import { explainFailure } from "../shared/failures";
import { Badge, Button, Card, ErrorNote, FailureDetails, Progress, useAction, useNow } from "../shared/ui";

export function DriveCard({ status, onChanged, providerFailure, onProviderStarted, compact = false }: {
  status: SyncStatus;
  onChanged: () => void;
  /** The text of a failed provider start that the program reported at start-up, if any. */
  providerFailure?: string | null;
  onProviderStarted?: () => void;
  compact?: boolean;
}) {
  const sync = useAction();
  const folder = useAction();
  const provider = useAction();
  const confirm = useAction();
  // The sync may have been started elsewhere (the other window, a file reveal): the status says so.
  const syncing = sync.busy || driveBusy(status);
  // Keeps "2 minutes ago" true while the widget stays open.
  const now = useNow(!compact, 30000);

  const syncNow = () => {
    // The program's sync ends with the provider's refresh: the new files are in the folder when it answers.
    const running = sync.run(() => invoke("request_manual_sync"));
    onChanged();
    void running.finally(onChanged);
  };
  // The user's word on the deletions the last cycle held back: sent by the sync that follows.
  const confirmDeletions = () => {
    const running = confirm.run(async () => {
      await invoke("confirm_kossam_deletions");
      await invoke("request_manual_sync");
    });
    onChanged();
    void running.finally(onChanged);
  };
  const startProvider = () =>
    void provider.run(async () => {
      await invoke("start_windows_provider");
      onProviderStarted?.();
      onChanged();
    });

  // A start failure reported earlier is stale once the folder is connected (a later sync mounts it again).
  const providerProblem = !status.providerRunning;
  const startFailure = providerProblem ? providerFailure : null;
  // A failed cycle's message is the program's own text: shown in plain words, the text under Details.
  const held = heldDeletionCount(status.message);
  const failed = status.state === "error" && held === null ? explainFailure(status.message) : null;
  return (
    <Card title="Kossam drive" badge={<Badge label={driveStateLabel({ ...status, workerActive: syncing })} />}>
      {!compact && (
        <p className="muted explain">
          Your files in the Velmora AI cloud, in a folder on this computer; a file downloads when you open it. The folder is empty while
          Velmora AI is closed or you are signed out. Its Nembra folder (the relay folder) keeps what you put there here and only lists it in your account.
        </p>
      )}
      <p className={`status-line${failed ? " is-error" : ""}`}>{failed ? failed.summary : status.message}</p>
      {failed && <FailureDetails text={failed.details} />}
      {held !== null && (
        <div className="inline-warning deletion-question">
          <span>Until you confirm, the files stay on the drive; restore them here to keep them.</span>
          <Button kind="danger" busy={confirm.busy} disabled={syncing} onClick={confirmDeletions}>
            {`Delete ${plural(held, "file")} on the drive`}
          </Button>
        </div>
      )}
      <ErrorNote error={confirm.error} onDismiss={confirm.clearError} />
      {syncing && <Progress label={status.activeJobs > 0 ? `Syncing ${plural(status.activeJobs, "job")}…` : "Syncing…"} startedAt={sync.startedAt} />}
      {!compact && (
        <dl className="facts">
          <div>
            <dt>Last sync</dt>
            <dd>{formatRelativeTime(status.lastSuccessfulSyncAt, now)}</dd>
          </div>
          <div>
            <dt>Files and folders</dt>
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

      {providerProblem && (
        <div className="inline-warning provider-warning">
          <span>{startFailure ? `The drive folder could not be connected: ${startFailure}` : "The drive folder is not connected."}</span>
          <Button kind="ghost" busy={provider.busy} onClick={startProvider}>
            {startFailure ? "Try again" : "Connect"}
          </Button>
        </div>
      )}
      <ErrorNote error={provider.error} onDismiss={provider.clearError} />
      <ErrorNote error={sync.error} onDismiss={sync.clearError} />
      <ErrorNote error={folder.error} onDismiss={folder.clearError} />
      <div className="row">
        <Button kind="primary" busy={sync.busy} disabled={syncing} title={syncing ? "A sync is running" : undefined} onClick={syncNow}>
          Sync now
        </Button>
        <Button busy={folder.busy} onClick={() => void folder.run(() => invoke("open_kossam_folder"))}>
          Open folder
        </Button>
      </div>
    </Card>
  );
}
