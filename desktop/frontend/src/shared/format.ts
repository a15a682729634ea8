// Texts shown to the user for counts, sizes, times and the program's state words.

export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return "—";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = unit === 0 || value >= 10 ? 0 : 1;
  return `${value.toFixed(digits)} ${units[unit]}`;
}

/** Local date and time to the minute: "2026-12-01 14:05". */
export function formatDateTime(ms: number): string {
  const at = new Date(ms);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())} ${two(at.getHours())}:${two(at.getMinutes())}`;
}

/** "just now", "5 minutes ago", "3 hours ago", "2 days ago", else the date and time; `fallback` for no or unreadable time. */
export function formatRelativeTime(iso: string | null | undefined, nowMs: number, fallback = "never"): string {
  if (!iso) return fallback;
  const then = Date.parse(iso);
  if (Number.isNaN(then)) return fallback;
  const seconds = Math.round((nowMs - then) / 1000);
  // The program's clock may run a little ahead of the page's: a few seconds "in the future" is now.
  if (seconds < -120) return formatDateTime(then);
  if (seconds < 45) return "just now";
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${plural(minutes, "minute")} ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${plural(hours, "hour")} ago`;
  const days = Math.round(hours / 24);
  if (days < 14) return days === 1 ? "yesterday" : `${days} days ago`;
  return formatDateTime(then);
}

/** How long an action has been running: "0:07", "12:05", "1:02:03". */
export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor((Number.isFinite(ms) ? ms : 0) / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = String(total % 60).padStart(2, "0");
  return hours ? `${hours}:${String(minutes).padStart(2, "0")}:${seconds}` : `${minutes}:${seconds}`;
}

export function formatLatency(latencyMs: number | null | undefined): string {
  if (latencyMs === null || latencyMs === undefined || !Number.isFinite(latencyMs)) return "—";
  return `${Math.round(latencyMs)} ms`;
}

export function plural(count: number, one: string, many = `${one}s`): string {
  return `${count.toLocaleString("en-US")} ${count === 1 ? one : many}`;
}

export type Tone = "good" | "busy" | "warn" | "bad" | "off";

export interface StateLabel {
  text: string;
  tone: Tone;
}

export function syncStateLabel(state: string): StateLabel {
  switch (state) {
    case "idle":
      return { text: "Up to date", tone: "good" };
    case "syncing":
      return { text: "Syncing", tone: "busy" };
    case "paused":
      return { text: "Paused", tone: "warn" };
    case "error":
      return { text: "Sync error", tone: "bad" };
    default:
      return { text: state || "Unknown", tone: "off" };
  }
}

/**
 * The drive's badge: a running sync (with its job count) wins over the stored state, an error over
 * both; a drive that never finished a sync is not "Up to date".
 */
export function driveStateLabel(status: { state: string; workerActive: boolean; activeJobs: number; lastSuccessfulSyncAt?: string | null }): StateLabel {
  if (status.state === "error") return syncStateLabel("error");
  if (status.state === "syncing" || status.workerActive) {
    return { text: status.activeJobs > 0 ? `Syncing · ${plural(status.activeJobs, "job")}` : "Syncing", tone: "busy" };
  }
  if (status.state === "idle" && !status.lastSuccessfulSyncAt) return { text: "Not synced yet", tone: "off" };
  return syncStateLabel(status.state);
}

/**
 * How many files the drive's last cycle held back from deletion, waiting for the user's word ("Kossam
 * found N files deleted here. …"), or null when the status asks nothing.
 */
export function heldDeletionCount(message: string): number | null {
  const asked = /^Kossam found (\d+) files deleted here\. Confirm to delete them on the drive too, or restore them\.$/.exec(message);
  return asked ? Number(asked[1]) : null;
}

/** A drive sync is under way: a second one must not be asked for. */
export function driveBusy(status: { state: string; workerActive: boolean }): boolean {
  return status.state === "syncing" || status.workerActive;
}

export function vpnStateLabel(state: string): StateLabel {
  switch (state) {
    case "connected":
      return { text: "Connected", tone: "good" };
    case "reconnecting":
      return { text: "Connecting", tone: "busy" };
    case "disconnected":
    case "idle":
      return { text: "Off", tone: "off" };
    case "service_unavailable":
      return { text: "Service unavailable", tone: "bad" };
    default:
      return { text: state || "Unknown", tone: "off" };
  }
}

export function tunnelStateLabel(enabled: boolean, tunnelState: string): StateLabel {
  if (tunnelState === "service_unavailable") return { text: "Service unavailable", tone: "bad" };
  if (!enabled) return { text: "Off", tone: "off" };
  const running = tunnelState.toLowerCase() === "running";
  return running ? { text: "On", tone: "good" } : { text: tunnelState || "Starting", tone: "busy" };
}

export function galleryStateLabel(installState: string): StateLabel {
  switch (installState) {
    case "running":
      return { text: "Running", tone: "good" };
    case "installed":
      return { text: "Installed", tone: "warn" };
    case "prepared":
      return { text: "Prepared", tone: "warn" };
    case "not_installed":
      return { text: "Not installed", tone: "off" };
    default:
      return { text: installState || "Unknown", tone: "off" };
  }
}

/** A long key shortened for display: its first and last characters around an ellipsis. */
export function shortKey(key: string | null | undefined, keep = 6): string {
  if (!key) return "—";
  return key.length <= keep * 2 + 1 ? key : `${key.slice(0, keep)}…${key.slice(-keep)}`;
}

// "Some(<code>)" or "None" (a signal ended it), as the program writes an exit status.
function exitStatus(text: string): string {
  const code = /^Some\((-?\d+)\)$/.exec(text);
  return code ? `status ${code[1]}` : "a signal";
}

/** Docker's readiness in words: the program's exit-status notation never reaches the screen. */
export function dockerReadinessText(message: string): string {
  const failed = /^docker exited with status (Some\(-?\d+\)|None); docker compose exited with status (Some\(-?\d+\)|None)$/.exec(message.trim());
  if (!failed) return message;
  const [, docker, compose] = failed;
  if (docker === "Some(0)") return `Docker is installed, but "docker compose" did not work for this account (it ended with ${exitStatus(compose)}). Install Docker's Compose plugin, or add yourself to the "docker" group and sign in again.`;
  return `Docker is installed, but it did not run for this account (it ended with ${exitStatus(docker)}). Check that the Docker service is running.`;
}

/** The gallery's address on the home network, or null when the program found none (it then gives loopback). */
export function homeNetworkUrl(lanUrl: string): string | null {
  try {
    const host = new URL(lanUrl).hostname;
    return host === "localhost" || host.startsWith("127.") ? null : lanUrl;
  } catch {
    return null;
  }
}
