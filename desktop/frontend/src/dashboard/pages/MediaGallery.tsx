// The media gallery (Immich on Docker): its state, installation and the gallery window.
import { invoke } from "../../shared/bridge";
import { galleryStateLabel } from "../../shared/format";
import type { MediaGalleryStatus } from "../../shared/records";
import { Badge, Button, Card, DataList, ErrorNote, Loading, useAction, useAsync } from "../../shared/ui";
import { PageHeader } from "../components";

export function MediaGallery() {
  const status = useAsync(() => invoke<MediaGalleryStatus>("get_media_gallery_status"), []);
  const install = useAction();
  const open = useAction();
  const current = status.data;
  const run = (command: string, action: typeof install) =>
    void action.run(async () => status.setData(await invoke<MediaGalleryStatus>(command)));

  return (
    <>
      <PageHeader title="Media gallery" subtitle="Your photos and videos, served from this PC." actions={<Button kind="ghost" onClick={() => void status.reload()}>Refresh</Button>} />
      <Card title="Gallery" badge={current && <Badge label={galleryStateLabel(current.installState)} />}>
        {status.loading && !current && <Loading text="Checking the gallery…" />}
        <ErrorNote error={status.error} />
        {current && (
          <>
            <p className="status-line">{current.message}</p>
            <p className={current.dockerAvailable ? "muted small" : "inline-warning"}>
              {current.dockerAvailable ? `Docker: ${current.dockerMessage}` : `Docker is not ready: ${current.dockerMessage}`}
            </p>
            {install.busy && (
              <p className="activity">
                <span className="spinner" aria-hidden="true" /> Installing Media Gallery. This can take several minutes…
              </p>
            )}
            <div className="row">
              {current.canInstall && (
                <Button kind={current.installed ? "secondary" : "primary"} busy={install.busy} onClick={() => run("install_media_gallery", install)}>
                  {current.installed ? "Reinstall" : "Install"}
                </Button>
              )}
              <Button kind="primary" busy={open.busy} disabled={!current.canOpen} onClick={() => run("open_media_gallery", open)}>
                Open gallery
              </Button>
            </div>
            <ErrorNote error={install.error} onDismiss={install.clearError} />
            <ErrorNote error={open.error} onDismiss={open.clearError} />
            <DataList
              rows={[
                { label: "On this PC", value: current.immichUrl },
                { label: "On your home network", value: current.lanUrl },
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
