// The media gallery (Immich on Docker): its state, installation, start and the gallery window.
import { useState } from "react";
import { invoke } from "../../shared/bridge";
import { dockerReadinessText, galleryStateLabel, homeNetworkUrl } from "../../shared/format";
import { useShownAgain } from "../../shared/hooks";
import type { MediaGalleryStatus } from "../../shared/records";
import { Badge, Button, Card, DataList, ErrorNote, Loading, Progress, useAction, useAsync } from "../../shared/ui";
import { PageHeader } from "../components";

type GalleryJob = "install" | "start" | "open";

const JOB_TEXT: Record<GalleryJob, { label: string; hint: string }> = {
  install: { label: "Installing Media Gallery…", hint: "Setting up Docker and the gallery can take many minutes. You can close this window meanwhile." },
  start: { label: "Starting Media Gallery…", hint: "Waiting for Docker and the gallery to answer; this can take a few minutes." },
  open: { label: "Opening Media Gallery…", hint: "The gallery is started first when it is not running." },
};

export function MediaGallery() {
  const status = useAsync(() => invoke<MediaGalleryStatus>("get_media_gallery_status"), []);
  // One gallery job at a time: the program does not guard against two installs running side by side.
  const job = useAction();
  const [running, setRunning] = useState<GalleryJob | null>(null);
  const current = status.data;
  useShownAgain(() => {
    if (!job.busy) void status.reload();
  });

  const run = (kind: GalleryJob, command: string) => {
    if (job.busy) return;
    setRunning(kind);
    void job.run(async () => status.setData(await invoke<MediaGalleryStatus>(command))).finally(() => setRunning(null));
  };

  return (
    <>
      <PageHeader title="Media gallery" subtitle="Your photos and videos, served from this computer." actions={<Button kind="ghost" disabled={job.busy} busy={status.loading && Boolean(current)} onClick={() => void status.reload()}>Refresh</Button>} />
      <Card title="Gallery" badge={current && <Badge label={galleryStateLabel(current.installState)} />}>
        <p className="muted explain">A photo and video library (Immich) that runs in Docker on this computer and keeps your media in your own folders.</p>
        {status.loading && !current && <Loading text="Checking the gallery…" />}
        <ErrorNote error={status.error} />
        {current && (
          <>
            <p className="status-line">{current.message}</p>
            <p className={current.dockerAvailable ? "muted small" : "inline-warning"}>
              {current.dockerAvailable ? `Docker: ${current.dockerMessage}` : `Docker is not ready: ${dockerReadinessText(current.dockerMessage)}`}
            </p>
            {!current.dockerAvailable && current.canInstall && !current.installed && (
              <p className="muted small install-note">
                Install sets up Docker first: it installs it from this system's packages (you are asked for an administrator's password), then downloads and starts the gallery.
              </p>
            )}
            {running && <Progress label={JOB_TEXT[running].label} startedAt={job.startedAt} hint={JOB_TEXT[running].hint} />}
            <div className="row">
              {current.canInstall && (
                <Button kind={current.installed ? "secondary" : "primary"} busy={running === "install"} disabled={job.busy} onClick={() => run("install", "install_media_gallery")}>
                  {current.installed ? "Reinstall" : "Install"}
                </Button>
              )}
              {current.canStart && (
                <Button kind="primary" busy={running === "start"} disabled={job.busy} onClick={() => run("start", "start_media_gallery")}>
                  Start
                </Button>
              )}
              <Button kind="primary" busy={running === "open"} disabled={!current.canOpen || job.busy} onClick={() => run("open", "open_media_gallery")}>
                Open gallery
              </Button>
            </div>
            <ErrorNote error={job.error} onDismiss={job.clearError} />
            <DataList
              rows={[
                { label: "On this computer", value: current.immichUrl },
                { label: "On your home network", value: homeNetworkUrl(current.lanUrl) ?? "Not found: this computer has no home-network address right now" },
                { label: "Media folder", value: current.mediaDir },
                { label: "Photos", value: current.photosDir },
                { label: "Videos", value: current.videosDir },
                { label: "Backups", value: current.backupsDir },
              ]}
            />
          </>
        )}
      </Card>
    </>
  );
}
