// Reading the backend's JSON, whose shapes the program passes on unread: pick the fields a user
// recognises and describe the rest as label/value rows.

import { formatBytes } from "./format";

export type JsonRecord = Record<string, unknown>;

export function isRecord(value: unknown): value is JsonRecord {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Follows a dotted path ("subscription.plan") through nested objects. */
export function at(value: unknown, path: string): unknown {
  let current: unknown = value;
  for (const part of path.split(".")) {
    if (!isRecord(current)) return undefined;
    current = current[part];
  }
  return current;
}

export function pickString(value: unknown, paths: readonly string[]): string | undefined {
  for (const path of paths) {
    const found = at(value, path);
    if (typeof found === "string" && found.trim()) return found.trim();
  }
  return undefined;
}

export function pickNumber(value: unknown, paths: readonly string[]): number | undefined {
  for (const path of paths) {
    const found = at(value, path);
    if (typeof found === "number" && Number.isFinite(found)) return found;
  }
  return undefined;
}

/** Unwraps the usual envelopes ({success, data}) around a reply's payload. */
export function unwrap(value: unknown): unknown {
  if (isRecord(value) && "data" in value && value.data !== undefined && Object.keys(value).every((k) => ["data", "success", "ok", "message"].includes(k))) {
    return value.data;
  }
  return value;
}

const LIST_KEYS = ["items", "data", "results", "notifications", "plans", "listings", "models", "history", "sessions", "servers", "nodes", "peers", "devices"];

/** The list inside a reply: the value itself when it is an array, else its first member that is one. */
export function listOf(value: unknown, keys: readonly string[] = LIST_KEYS): unknown[] {
  if (Array.isArray(value)) return value;
  if (!isRecord(value)) return [];
  for (const key of keys) {
    const found = value[key];
    if (Array.isArray(found)) return found;
    if (isRecord(found)) {
      const inner = listOf(found, keys);
      if (inner.length) return inner;
    }
  }
  return [];
}

const ACRONYMS = new Set(["ai", "id", "url", "ip", "api", "vpn", "gb", "mb", "kb", "tb", "usd", "eur"]);

/** "premiumAiTokensUsed" and "premium_ai_tokens_used" both become "Premium AI tokens used". */
export function humanizeKey(key: string): string {
  const words = key
    .replace(/([a-z0-9])([A-Z])/g, "$1 $2")
    .replace(/[_\-.]+/g, " ")
    .trim()
    .split(/\s+/)
    .filter(Boolean)
    .map((word) => word.toLowerCase());
  if (!words.length) return key;
  return words
    .map((word, index) => (ACRONYMS.has(word) ? word.toUpperCase() : index === 0 ? word[0]!.toUpperCase() + word.slice(1) : word))
    .join(" ");
}

export interface FieldRow {
  label: string;
  value: string;
}

const ISO_DATE = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/;

export function scalarText(value: unknown): string | undefined {
  if (typeof value === "string") {
    if (ISO_DATE.test(value)) {
      const time = Date.parse(value);
      if (!Number.isNaN(time)) return new Date(time).toISOString().replace("T", " ").slice(0, 16) + " UTC";
    }
    return value;
  }
  if (typeof value === "number") return Number.isFinite(value) ? value.toLocaleString("en-US") : undefined;
  if (typeof value === "boolean") return value ? "Yes" : "No";
  return undefined;
}

/**
 * Label/value rows for an object of unknown shape: scalars as they are, nested objects one level
 * deep ("Billing · plan"), lists as their length. Nulls, empty texts and excluded keys are left out.
 */
export function describeFields(value: unknown, options: { limit?: number; exclude?: readonly string[] } = {}): FieldRow[] {
  const limit = options.limit ?? 12;
  const exclude = new Set(options.exclude ?? []);
  const rows: FieldRow[] = [];
  const visit = (object: JsonRecord, prefix: string, depth: number) => {
    for (const [key, item] of Object.entries(object)) {
      if (rows.length >= limit) return;
      if (exclude.has(key) || /token|secret|password/i.test(key)) continue;
      const isSize = /bytes$/i.test(key) && typeof item === "number";
      const name = isSize ? humanizeKey(key.replace(/_?bytes$/i, "")) : humanizeKey(key);
      const label = prefix ? `${prefix} · ${name.toLowerCase()}` : name;
      const text = isSize ? formatBytes(item) : scalarText(item);
      if (text !== undefined) {
        if (text !== "") rows.push({ label, value: text });
      } else if (Array.isArray(item)) {
        rows.push({ label, value: item.length === 1 ? "1 item" : `${item.length} items` });
      } else if (isRecord(item) && depth < 1) {
        visit(item, label, depth + 1);
      }
    }
  };
  if (isRecord(value)) visit(value, "", 0);
  return rows;
}

export function itemTitle(item: unknown, fallback = "Untitled"): string {
  return pickString(item, ["title", "name", "displayName", "label", "subject", "planName", "model", "id"]) ?? fallback;
}

export function accountName(profile: unknown): string | undefined {
  return pickString(profile, [
    "displayName", "fullName", "full_name", "name", "username",
    "user.displayName", "user.fullName", "user.name", "profile.displayName", "profile.name", "email", "user.email", "profile.email",
  ]);
}

export function accountEmail(profile: unknown): string | undefined {
  return pickString(profile, ["email", "user.email", "profile.email"]);
}

export function planName(billing: unknown): string | undefined {
  return pickString(billing, [
    "planName", "plan.name", "plan", "tier", "subscription.planName", "subscription.plan.name", "subscription.plan",
    "subscription.tier", "data.plan", "data.planName",
  ]);
}

export function avatarUrl(profile: unknown): string | undefined {
  const url = pickString(profile, ["avatarUrl", "avatar_url", "avatar", "photoUrl", "picture", "user.avatarUrl", "profile.avatarUrl"]);
  return url && /^https?:\/\//i.test(url) ? url : undefined;
}
