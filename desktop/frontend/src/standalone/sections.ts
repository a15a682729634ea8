// The cached dashboard sections: which command reads each, which route shows which, and the
// label/value rows each one is drawn as.
import { accountEmail, accountName, describeFields, isRecord, itemTitle, listOf, planName, type FieldRow } from "../shared/data";
import type { DashboardCacheSnapshot } from "../shared/records";

export type SectionKey = keyof DashboardCacheSnapshot;

export interface Section {
  key: SectionKey;
  command: string;
  title: string;
}

export const SECTIONS: readonly Section[] = [
  { key: "accountSummary", command: "get_cached_account_summary", title: "Account" },
  { key: "usage", command: "get_cached_usage", title: "Usage" },
  { key: "notifications", command: "get_cached_notifications", title: "Notifications" },
  { key: "storeData", command: "get_cached_store_data", title: "Store" },
  { key: "profileData", command: "get_cached_profile_data", title: "Profile" },
  { key: "aiSession", command: "get_ai_session_status", title: "AI assistant" },
];

export const DEFAULT_ROUTE = "/app/dashboard";

export const ROUTES: readonly { route: string; title: string; sections: readonly SectionKey[] }[] = [
  { route: "/app/dashboard", title: "Overview", sections: SECTIONS.map((section) => section.key) },
  { route: "/app/usage", title: "Usage", sections: ["usage"] },
  { route: "/app/notifications", title: "Notifications", sections: ["notifications"] },
  { route: "/app/store", title: "Store", sections: ["storeData"] },
  { route: "/app/billing", title: "Billing", sections: ["accountSummary", "usage"] },
  { route: "/app/account", title: "Profile", sections: ["profileData", "accountSummary"] },
  { route: "/app/premium-ai", title: "AI assistant", sections: ["aiSession"] },
];

/** The route the page starts on: `desktopRoute` when given, else the overview. */
export function routeFromQuery(search: string): string {
  const route = new URLSearchParams(search).get("desktopRoute")?.trim();
  return route ? route : DEFAULT_ROUTE;
}

/** Sections shown for a route; a route of none of the pages shows them all. */
export function sectionsForRoute(route: string): readonly SectionKey[] {
  const path = route.split(/[?#]/, 1)[0]!.replace(/\/+$/, "");
  const match = ROUTES.find((entry) => path === entry.route || path.startsWith(`${entry.route}/`));
  return match ? match.sections : ROUTES[0]!.sections;
}

function withPrefix(prefix: string, rows: FieldRow[]): FieldRow[] {
  return rows.map((row) => ({ label: `${prefix} · ${row.label.toLowerCase()}`, value: row.value }));
}

/** The rows one section's stored document is drawn as. */
export function sectionRows(key: SectionKey, data: unknown): FieldRow[] {
  if (data === null || data === undefined) return [];
  const part = (name: string) => (isRecord(data) ? data[name] : undefined);
  switch (key) {
    case "accountSummary": {
      const rows: FieldRow[] = [];
      const name = accountName(part("profile"));
      const email = accountEmail(part("profile"));
      if (name) rows.push({ label: "Name", value: name });
      if (email && email !== name) rows.push({ label: "Email", value: email });
      rows.push({ label: "Plan", value: planName(part("billing")) ?? (part("billing") === null ? "Unavailable" : "Free") });
      return rows;
    }
    case "usage":
      return [
        ...describeFields(part("usage"), { limit: 6 }),
        ...withPrefix("Premium AI", describeFields(part("premiumAi"), { limit: 4 })),
        ...withPrefix("Zarvo", describeFields(part("zarvoLimits"), { limit: 4 })),
      ];
    case "notifications": {
      const items = listOf(data);
      return items.slice(0, 8).map((item, index) => ({ label: `#${index + 1}`, value: itemTitle(item, "Notification") }));
    }
    case "storeData":
      return [
        { label: "Plans", value: String(listOf(part("plans")).length) },
        { label: "Listings", value: String(listOf(part("listings")).length) },
        ...listOf(part("plans")).slice(0, 5).map((plan) => ({ label: "Plan", value: itemTitle(plan) })),
      ];
    case "profileData":
      return [...describeFields(part("profile"), { limit: 6 }), ...withPrefix("Referrals", describeFields(part("referral"), { limit: 4 }))];
    case "aiSession": {
      const ready = part("ready") === true;
      return [
        { label: "Assistant", value: ready ? "Ready" : "Warming up" },
        { label: "Models", value: String(listOf(part("models")).length) },
        { label: "Recent conversations", value: String(listOf(part("recent")).length) },
      ];
    }
  }
}
