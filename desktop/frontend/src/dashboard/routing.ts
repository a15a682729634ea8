// Routes of the dashboard: the first route the page starts on, and the page a route shows.

export const DEFAULT_ROUTE = "/app/dashboard";

export interface RouteSources {
  /** `window.__VELMORA_DESKTOP_INITIAL_ROUTE__`, set by the dashboard window's initialization script. */
  initialRoute: unknown;
  /** `location.hash`, with or without its "#". */
  hash: string;
  /** `location.search`. */
  search: string;
}

/** The first route: the window's global, else the hash, else `desktopRoute`, each only when it begins with "/". */
export function chooseInitialRoute(sources: RouteSources): string {
  if (typeof sources.initialRoute === "string" && sources.initialRoute.startsWith("/")) return sources.initialRoute;
  const hash = sources.hash.startsWith("#") ? sources.hash.slice(1) : sources.hash;
  if (hash.startsWith("/")) return hash;
  const query = new URLSearchParams(sources.search).get("desktopRoute");
  if (query !== null && query.startsWith("/")) return query;
  return DEFAULT_ROUTE;
}

/** The route held by a location hash after the page has started; the shell may set it without a leading "/". */
export function routeFromHash(hash: string): string {
  const route = (hash.startsWith("#") ? hash.slice(1) : hash).trim();
  if (!route) return DEFAULT_ROUTE;
  return route.startsWith("/") ? route : `/${route}`;
}

export type PageId =
  | "overview"
  | "usage"
  | "notifications"
  | "store"
  | "billing"
  | "account"
  | "ai"
  | "home-server"
  | "media-gallery"
  | "settings"
  | "not-found";

export interface NavEntry {
  page: Exclude<PageId, "not-found">;
  route: string;
  title: string;
}

export const NAVIGATION: readonly NavEntry[] = [
  { page: "overview", route: "/app/dashboard", title: "Overview" },
  { page: "usage", route: "/app/usage", title: "Usage" },
  { page: "notifications", route: "/app/notifications", title: "Notifications" },
  { page: "store", route: "/app/store", title: "Store" },
  { page: "billing", route: "/app/billing", title: "Billing" },
  { page: "account", route: "/app/account", title: "Profile" },
  { page: "ai", route: "/app/premium-ai", title: "AI assistant" },
  { page: "home-server", route: "/app/home-server", title: "Home server" },
  { page: "media-gallery", route: "/app/media-gallery", title: "Media gallery" },
  { page: "settings", route: "/app/settings", title: "Settings" },
];

/** The page for a route: its path (before any "?") equal to a page's route or below it. */
export function pageForRoute(route: string): PageId {
  const path = route.split(/[?#]/, 1)[0]!.replace(/\/+$/, "") || "/";
  if (path === "/" || path === "/app") return "overview";
  for (const entry of NAVIGATION) {
    if (path === entry.route || path.startsWith(`${entry.route}/`)) return entry.page;
  }
  return "not-found";
}
