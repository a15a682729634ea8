// The widget window and the side-tab popover: account, drive, VPN and home server at a glance.
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { invoke } from "../shared/bridge";
import { accountName, isRecord, planName } from "../shared/data";
import { useReportedHeight, useShellEvent } from "../shared/hooks";
import type { CachedDashboardEntry, DashboardCacheSnapshot, HomeServerActivity, SyncStatus, UpdateCheckResult } from "../shared/records";
import { Button, ErrorNote, Loading, Logo, useAction, useAsync } from "../shared/ui";
import { DriveCard } from "./DriveCard";
import { HomeServerCard } from "./HomeServerCard";
import { SignInCard } from "../shared/SignInCard";
import { SignOutButton } from "../shared/SignOutButton";
import { hasLogin, signInMessage } from "../shared/signin";
import { VpnCard } from "./VpnCard";

interface Account {
  name?: string;
  plan?: string;
}

function readAccount(entry: CachedDashboardEntry | null | undefined): Account {
  const data = entry?.data;
  if (!isRecord(data)) return {};
  return { name: accountName(data.profile), plan: planName(data.billing) };
}

/** Errors that belong to no single card (events, window sizing), kept until dismissed. */
function useNotices() {
  const [notices, setNotices] = useState<string[]>([]);
  const add = useCallback((text: string) => setNotices((current) => (current.includes(text) ? current : [...current, text])), []);
  const dismiss = useCallback((text: string) => setNotices((current) => current.filter((item) => item !== text)), []);
  return { notices, add, dismiss };
}

function Notices({ notices, dismiss }: { notices: string[]; dismiss: (text: string) => void }) {
  return (
    <>
      {notices.map((text) => (
        <ErrorNote key={text} error={text} onDismiss={() => dismiss(text)} />
      ))}
    </>
  );
}

function UpdateRow({ children }: { children?: ReactNode }) {
  const check = useAction();
  const download = useAction();
  const [result, setResult] = useState<UpdateCheckResult | null>(null);

  return (
    <div className="update-row">
      <div className="row row-spread">
        <span className="muted small">
          {result ? `Version ${result.currentVersion}` : "Velmora AI"}
        </span>
        <span className="row">
          <Button kind="ghost" busy={check.busy} onClick={() => void check.run(async () => setResult(await invoke<UpdateCheckResult>("check_for_update")))}>
            Check for updates
          </Button>
          {children}
        </span>
      </div>
      {result && !result.updateAvailable && <p className="muted small">You have the current version.</p>}
      {result?.updateAvailable && (
        <div className="inline-warning">
          <span>Version {result.latestVersion || "(unnamed)"} is available.</span>
          <Button kind="primary" busy={download.busy} onClick={() => void download.run(() => invoke("open_update_download", { url: result.downloadUrl }))}>
            Download
          </Button>
        </div>
      )}
      <ErrorNote error={check.error} onDismiss={check.clearError} />
      <ErrorNote error={download.error} onDismiss={download.clearError} />
    </div>
  );
}

export function WidgetApp({ surface }: { surface: "widget" | "side-tab-popover" }) {
  const popover = surface === "side-tab-popover";
  const notices = useNotices();
  const [refreshKey, setRefreshKey] = useState(0);
  const [activity, setActivity] = useState("");
  const [providerFailure, setProviderFailure] = useState<string | null>(null);
  const [closing, setClosing] = useState(false);
  const [panel, setPanel] = useState<HTMLElement | null>(null);
  const status = useAsync(() => invoke<SyncStatus>("get_status"), []);
  const account = useAsync(async () => readAccount(await invoke<CachedDashboardEntry>("get_cached_account_summary")), []);
  const dashboard = useAction();
  const hide = useAction();

  const refresh = useCallback(() => {
    void status.reload();
    setRefreshKey((key) => key + 1);
  }, [status.reload]);

  // Sync progress shows while a cycle runs; otherwise a slower refresh keeps the card honest.
  const working = status.data?.workerActive ?? false;
  useEffect(() => {
    const timer = window.setInterval(() => void status.reload(), working ? 3000 : 30000);
    return () => window.clearInterval(timer);
  }, [working, status.reload]);

  useShellEvent("widget-shown", refresh, notices.add);
  useShellEvent("side-tab-popover-shown", () => {
    setClosing(false);
    refresh();
  }, notices.add);
  useShellEvent("side-tab-popover-hide-request", () => {
    if (!popover) return;
    setClosing(true);
    void hide.run(() => invoke("hide_side_tab_popover"));
  }, notices.add);
  useShellEvent<DashboardCacheSnapshot>("dashboard-cache-updated", (snapshot) => {
    if (snapshot && "accountSummary" in snapshot) account.setData(readAccount(snapshot.accountSummary));
  }, notices.add);
  useShellEvent<unknown>("provider-start-failed", (payload) => {
    setProviderFailure(typeof payload === "string" && payload ? payload : "The drive provider did not start.");
    // The card shows the failure only while the status says the folder is not connected: read it now.
    void status.reload();
  }, notices.add);
  useShellEvent<HomeServerActivity>("home-server-activity", (payload) => {
    setActivity(typeof payload?.label === "string" ? payload.label : "");
    if (!payload?.label) setRefreshKey((key) => key + 1);
  }, notices.add);

  useReportedHeight(panel, popover ? "set_side_tab_content_height" : "set_widget_content_height", notices.add);

  const signOutButton = <SignOutButton onSignedOut={refresh} />;
  const openDashboard = (route: string) => void dashboard.run(() => invoke("open_dashboard_route", { route }));
  const current = status.data;
  const signedIn = current ? hasLogin(current) : false;

  return (
    <div className={`panel ${popover ? "panel-popover" : "panel-widget"}${closing ? " is-closing" : ""}`} ref={setPanel}>
      <header className="panel-head">
        <Logo />
        <div className="panel-title">
          <h1>Kossam</h1>
          <p className="muted small">
            {signedIn ? [account.data?.name, account.data?.plan].filter(Boolean).join(" · ") || "Signed in" : "Velmora AI"}
          </p>
        </div>
        <Button kind="ghost" busy={dashboard.busy} onClick={() => openDashboard("/app/dashboard")}>
          Dashboard
        </Button>
        {popover && (
          <button type="button" className="icon-btn" aria-label="Close" onClick={() => void hide.run(() => invoke("hide_side_tab_popover"))}>
            ×
          </button>
        )}
      </header>

      <Notices notices={notices.notices} dismiss={notices.dismiss} />
      <ErrorNote error={dashboard.error} onDismiss={dashboard.clearError} />
      <ErrorNote error={hide.error} onDismiss={hide.clearError} />
      <ErrorNote error={account.error} />

      {!current && status.loading && <Loading text="Connecting to Velmora AI…" />}
      {!current && status.error && (
        <div className="stack">
          <ErrorNote error={status.error} />
          <Button onClick={() => void status.reload()}>Try again</Button>
        </div>
      )}
      {current && !signedIn && <SignInCard message={signInMessage(current)} onSignedIn={refresh} />}
      {current && signedIn && (
        <div className="stack">
          <DriveCard status={current} onChanged={() => void status.reload()} providerFailure={providerFailure} onProviderStarted={() => setProviderFailure(null)} compact={popover} />
          <VpnCard refreshKey={refreshKey} compact={popover} />
          <HomeServerCard refreshKey={refreshKey} activity={activity} compact={popover} onManage={popover ? undefined : () => openDashboard("/app/home-server")} />
          {/* Kept in view at the window's foot when the cards are taller than the screen allows. */}
          <footer className="panel-foot">
            {popover ? <div className="row">{signOutButton}</div> : <UpdateRow>{signOutButton}</UpdateRow>}
          </footer>
        </div>
      )}
    </div>
  );
}
