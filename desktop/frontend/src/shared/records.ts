// The JSON shapes that the program's commands and events hand to the pages.

export type SyncState = "idle" | "syncing" | "paused" | "error";
export type AuthState = "missing_login" | "registering_device" | "session_valid" | "session_expired" | "error";

export interface SyncStatus {
  state: SyncState | string;
  authState: AuthState | string;
  message: string;
  activeJobs: number;
  authenticated: boolean;
  workerActive: boolean;
  lastSuccessfulSyncAt: string | null;
  localItemCount: number;
  kossamFolder: string;
  canLogin: boolean;
  pendingMutationCount: number;
  providerRunning: boolean;
  /** A login is stored (absent from older programs: `authenticated` stands in). */
  signedIn?: boolean;
}

export interface CachedDashboardEntry<T = unknown> {
  data: T | null;
  updatedAt: string | null;
}

export interface DashboardCacheSnapshot {
  accountSummary: CachedDashboardEntry | null;
  usage: CachedDashboardEntry | null;
  notifications: CachedDashboardEntry | null;
  storeData: CachedDashboardEntry | null;
  profileData: CachedDashboardEntry | null;
  aiSession: CachedDashboardEntry | null;
}

export interface DashboardApiRequest {
  method: string;
  url: string;
  body: unknown;
}

export interface DashboardApiResponse<T = unknown> {
  status: number;
  ok: boolean;
  body: T;
}

export interface VpnAssignmentSummary {
  id: string;
  nodeId: string;
  peerId: string;
}

export interface VpnStatus {
  state: "connected" | "reconnecting" | "disconnected" | "idle" | "service_unavailable" | string;
  connected: boolean;
  reconnecting: boolean;
  killSwitchEnforced: boolean;
  message: string;
  selectedNodeId: string | null;
  autoConnectOnLogin: boolean;
  connectedNodeId: string | null;
  assignment: VpnAssignmentSummary | null;
  /** Only on an unavailable status: "not_running", "no_token_access" or "error" (with serviceError). */
  serviceProblem?: string;
  serviceError?: string;
}

export interface VpnNodeLatency {
  reachable: boolean;
  latencyMs: number | null;
  error: string | null;
}

export interface VpnPreferences {
  autoConnectOnLogin: boolean;
  selectedNodeId: string | null;
}

export interface VpnConnectRequest {
  selectedNodeId: string | null;
  latencyMs: number | null;
  selectionMode: string | null;
}

export interface HomeServerStatus {
  enabled: boolean;
  publicKey: string | null;
  listenPort: number;
  relayEndpoint: string | null;
  tunnelState: string;
  peerCount: number;
  serviceProblem?: string;
  serviceError?: string;
  /** Turned on, but the backend did not take the registration: other devices cannot find it. */
  registrationWarning?: string;
}

export interface PeerStats {
  publicKey: string;
  userId: string;
  wgIp: string;
  lastHandshakeAt: string | null;
  bytesSent: number;
  bytesReceived: number;
  endpointPublicIp: string | null;
}

export interface LanDevice {
  ip: string;
  hostname: string | null;
  mac: string | null;
  vendor: string | null;
  deviceType: string | null;
  state: string | null;
  isOnline: boolean;
  isLocalHost: boolean;
}

export interface MediaGalleryStatus {
  installed: boolean;
  prepared: boolean;
  running: boolean;
  installState: "not_installed" | "prepared" | "installed" | "running" | string;
  dockerAvailable: boolean;
  dockerMessage: string;
  runtimeInstaller: string;
  extensionDir: string;
  composeFile: string;
  envFile: string;
  mediaDir: string;
  photosDir: string;
  videosDir: string;
  backupsDir: string;
  immichUrl: string;
  lanUrl: string;
  zendralUrl: string;
  canInstall: boolean;
  canStart: boolean;
  canOpen: boolean;
  message: string;
}

export interface DesktopSettings {
  autoUpdateEnabled: boolean;
}

export interface UpdateCheckResult {
  updateAvailable: boolean;
  currentVersion: string;
  latestVersion: string;
  downloadUrl: string;
}

export interface CachedAssetResult {
  localPath: string;
  cacheHit: boolean;
  sizeBytes: number;
}

export interface HomeServerActivity {
  label: string;
}
