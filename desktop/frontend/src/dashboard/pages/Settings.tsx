// Desktop settings: automatic updates.
import { invoke } from "../../shared/bridge";
import type { DesktopSettings } from "../../shared/records";
import { Card, ErrorNote, Loading, Toggle, useAction, useAsync } from "../../shared/ui";
import { PageHeader } from "../components";

export function Settings() {
  const settings = useAsync(() => invoke<DesktopSettings>("get_desktop_settings"), []);
  const save = useAction();
  const setAutoUpdate = (enabled: boolean) =>
    void save.run(async () => settings.setData(await invoke<DesktopSettings>("set_auto_update_enabled", { enabled })));
  return (
    <>
      <PageHeader title="Settings" />
      <Card title="Updates">
        {settings.loading && !settings.data && <Loading />}
        <ErrorNote error={settings.error} />
        {settings.data && (
          <>
            <Toggle label="I want updates installed automatically" checked={settings.data.autoUpdateEnabled} disabled={save.busy} onChange={setAutoUpdate} />
            <p className="muted small">
              This version installs nothing by itself: your choice is kept for a later version. To update now, use "Check for updates" in the
              Kossam window and download the new version.
            </p>
          </>
        )}
        <ErrorNote error={save.error} onDismiss={save.clearError} />
      </Card>
    </>
  );
}
