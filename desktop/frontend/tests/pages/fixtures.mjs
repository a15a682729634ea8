// Replies of a signed-in user with a little of everything, for the mocked command bridge.

export const syncStatus = {
  state: "idle",
  authState: "session_valid",
  message: "Kossam session is active.",
  activeJobs: 0,
  authenticated: true,
  workerActive: false,
  // Taken when a reply is made, not when the run began: a slow run must not make it older.
  get lastSuccessfulSyncAt() {
    return new Date(Date.now() - 4 * 60 * 1000).toISOString().replace(/\.\d+Z$/, "+00:00");
  },
  localItemCount: 1284,
  kossamFolder: "/home/ada/Kossam",
  canLogin: true,
  pendingMutationCount: 2,
  providerRunning: true,
};

export const signedOutStatus = {
  ...syncStatus,
  authState: "missing_login",
  message: "Sign in to start Kossam sync.",
  authenticated: false,
  lastSuccessfulSyncAt: null,
  localItemCount: 0,
  pendingMutationCount: 0,
  providerRunning: false,
};

export const vpnStatus = {
  state: "disconnected",
  connected: false,
  reconnecting: false,
  killSwitchEnforced: false,
  message: "Pelgrun is off.",
  selectedNodeId: null,
  autoConnectOnLogin: false,
  connectedNodeId: null,
  assignment: null,
};

export const vpnNodes = {
  success: true,
  nodes: [
    { nodeId: "fra-1", name: "Frankfurt", country: "Germany", latencyTestUrl: "http://127.0.0.1:9/fra", vpnEndpointHost: "fra.example" },
    { nodeId: "ams-1", name: "Amsterdam", country: "Netherlands", latencyTestUrl: "http://127.0.0.1:9/ams", vpnEndpointHost: "ams.example" },
    { nodeId: "nyc-1", name: "New York", country: "United States", latencyTestUrl: "http://127.0.0.1:9/nyc", vpnEndpointHost: "nyc.example" },
  ],
};

/** Latency probes by address: two nodes answer, one does not. */
export const latencies = {
  __byArg: "url",
  values: {
    "http://127.0.0.1:9/fra": { reachable: true, latencyMs: 31, error: null },
    "http://127.0.0.1:9/ams": { reachable: true, latencyMs: 18, error: null },
    "http://127.0.0.1:9/nyc": { reachable: false, latencyMs: null, error: "http_503" },
  },
  otherwise: { reachable: false, latencyMs: null, error: "missing_latency_url" },
};

export const homeServerStatus = {
  enabled: true,
  publicKey: "q5C0m2c9kX8oJtZ1W4fH7yLr3Nv6Pa0bDx2Es9Ug1Hk=",
  listenPort: 51821,
  relayEndpoint: "ws://relay.example:51822",
  tunnelState: "Running",
  peerCount: 2,
};

export const accountSummary = {
  data: {
    profile: { displayName: "Ada Lovelace", email: "ada@example.com", avatarUrl: null },
    billing: { planName: "Pro", status: "active", renewsAt: "2027-01-12T00:00:00Z" },
  },
  updatedAt: "2026-12-13T17:51:46+00:00",
};

export const peerStats = {
  peers: [
    {
      bytesReceived: 7340032,
      bytesSent: 1536000,
      endpointPublicIp: "203.0.113.7",
      get lastHandshakeAt() {
        return new Date(Date.now() - 90 * 1000).toISOString().replace(/\.\d+Z$/, "Z");
      },
      publicKey: "hXn2ce3TLiYvXVmJq0Y6m1nB7cQ4zKp8sR5tU9wA2Es=",
      userId: "ada-phone",
      wgIp: "10.100.0.2",
    },
    {
      bytesReceived: 0,
      bytesSent: 0,
      endpointPublicIp: null,
      lastHandshakeAt: null,
      publicKey: "Zt7Qm4pW2xR9vB1nC6yL0kJ3hG8fD5sA2eU7iO4tY1M=",
      userId: "ada-laptop",
      wgIp: "10.100.0.3",
    },
  ],
};

export const localDevices = {
  devices: [
    { deviceType: "Router / network device", hostname: "router.lan", ip: "192.168.1.1", isLocalHost: false, isOnline: true, mac: "00-1E-10-AA-BB-CC", state: "reachable", vendor: "Router / network device" },
    { deviceType: "Single-board computer", hostname: "pi.lan", ip: "192.168.1.20", isLocalHost: false, isOnline: true, mac: "B8-27-EB-12-34-56", state: "reachable", vendor: "Raspberry Pi" },
    { deviceType: null, hostname: "ada-desktop", ip: "192.168.1.42", isLocalHost: true, isOnline: true, mac: null, state: null, vendor: null },
  ],
};

export const galleryStatus = {
  installed: false,
  prepared: false,
  running: false,
  installState: "not_installed",
  dockerAvailable: false,
  dockerMessage: "docker command unavailable: program not found",
  runtimeInstaller: "/home/ada/.local/share/VelmoraAI/extensions/immich/runtime/Docker Desktop Installer.exe",
  extensionDir: "/home/ada/.local/share/VelmoraAI/extensions/immich",
  composeFile: "/home/ada/.local/share/VelmoraAI/extensions/immich/docker-compose.yml",
  envFile: "/home/ada/.local/share/VelmoraAI/extensions/immich/.env",
  mediaDir: "/home/ada/Kossam/Media Gallery",
  photosDir: "/home/ada/Kossam/Media Gallery/Photos",
  videosDir: "/home/ada/Kossam/Media Gallery/Videos",
  backupsDir: "/home/ada/Kossam/Media Gallery/Backups",
  immichUrl: "http://127.0.0.1:2283",
  lanUrl: "http://127.0.0.1:2283",
  zendralUrl: "",
  canInstall: true,
  canStart: false,
  canOpen: false,
  message: "Ready to install Media Gallery.",
};

const ok = (body) => ({ status: 200, ok: true, body });

/** Backend replies of `desktop_api_request`, keyed by the target the page sends. */
export const backend = {
  "/auth/session": ok({ user: { email: "ada@example.com", displayName: "Ada Lovelace" } }),
  "/user/profile": ok({ displayName: "Ada Lovelace", email: "ada@example.com", country: "United Kingdom", memberSince: "2024-03-02T10:00:00Z" }),
  "/api/web-billing/status": ok({ planName: "Pro", status: "active", renewsAt: "2027-01-12T00:00:00Z", currency: "EUR" }),
  "/usage": ok({ storageUsedBytes: 48318382080, storageLimitBytes: 214748364800, filesCount: 1284, transferThisMonthGb: 12.5 }),
  "/api/web-billing/premium-ai/status": ok({ active: true, creditsLeft: 820, creditsPerMonth: 1000 }),
  "/user/zarvo-limits": ok({ devices: 5, devicesUsed: 2, bandwidthGb: 500 }),
  "/api/notifications?limit=20": ok({
    notifications: [
      { id: "n1", title: "Your photos are backed up", body: "1,284 files are safe in Kossam.", createdAt: "2026-12-13T09:00:00Z", read: false },
      { id: "n2", title: "Pelgrun has new locations", body: "Amsterdam and New York are available.", createdAt: "2026-12-10T09:00:00Z", read: true, url: "https://example.com/news" },
    ],
  }),
  "/api/notifications?limit=3": ok({ notifications: [{ id: "n1", title: "Your photos are backed up" }, { id: "n2", title: "Pelgrun has new locations" }] }),
  "/api/store/my-store-plans": ok({ plans: [{ id: "p1", name: "Pro storage 200 GB", price: "4.99 EUR", renews: "monthly" }] }),
  "/my-listings": ok({ listings: [] }),
  "/user/referral-stats": ok({ invited: 3, joined: 1, rewardsEarned: "1 month Pro" }),
  "/api/web-ai/models": ok({ models: [{ id: "m1", name: "Velmora Large", contextTokens: 128000 }, { id: "m2", name: "Velmora Fast", contextTokens: 32000 }] }),
  "/api/web-ai/history?limit=5": ok({ history: [{ id: "h1", title: "Trip plan for Lisbon", updatedAt: "2026-12-12T18:30:00Z" }] }),
};

export const signedInReplies = {
  get_status: syncStatus,
  get_cached_account_summary: accountSummary,
  get_cached_usage: { data: { usage: backend["/usage"].body, premiumAi: backend["/api/web-billing/premium-ai/status"].body, zarvoLimits: null }, updatedAt: "2026-12-13T17:51:46+00:00" },
  get_cached_notifications: { data: backend["/api/notifications?limit=20"].body, updatedAt: "2026-12-13T17:51:46+00:00" },
  get_cached_store_data: { data: { plans: backend["/api/store/my-store-plans"].body, listings: [] }, updatedAt: "2026-12-13T17:51:46+00:00" },
  get_cached_profile_data: { data: null, updatedAt: null },
  get_ai_session_status: { data: { ready: true, status: "ready", models: backend["/api/web-ai/models"].body, recent: null, tokenAvailable: false }, updatedAt: "2026-12-13T17:51:46+00:00" },
  get_vpn_status: vpnStatus,
  get_vpn_nodes: vpnNodes,
  measure_vpn_node_latency: { reachable: true, latencyMs: 23, error: null },
  get_home_server_status: homeServerStatus,
  get_home_server_peer_stats: peerStats,
  get_local_devices: localDevices,
  get_media_gallery_status: galleryStatus,
  get_desktop_settings: { autoUpdateEnabled: false },
  set_auto_update_enabled: { autoUpdateEnabled: true },
  get_desktop_auth_session: backend["/auth/session"].body,
  get_cached_asset: null,
};
