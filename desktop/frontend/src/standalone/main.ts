// "/dashboard.html": a self-contained dashboard drawn from the program's cached sections. It takes
// its route from `desktopRoute` and offers `__VELMORA_DESKTOP_NAVIGATE__` to the shell.
import { errorText, hasBridge, invoke, listen } from "../shared/bridge";
import { formatRelativeTime } from "../shared/format";
import { installErrorReporting, logInfo } from "../shared/logging";
import type { CachedDashboardEntry, DashboardCacheSnapshot } from "../shared/records";
import "../styles/base.css";
import "../styles/standalone.css";
import { ROUTES, SECTIONS, routeFromQuery, sectionRows, sectionsForRoute, type SectionKey } from "./sections";

type Child = Node | string | null | undefined | false;

function h<K extends keyof HTMLElementTagNameMap>(tag: K, className?: string, ...children: Child[]): HTMLElementTagNameMap[K] {
  const element = document.createElement(tag);
  if (className) element.className = className;
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    element.append(child);
  }
  return element;
}

const root = document.getElementById("dashboard");
if (!root) throw new Error("App root is missing");

installErrorReporting("dashboard.html");

const entries = new Map<SectionKey, CachedDashboardEntry | null>();
const sectionErrors = new Map<SectionKey, string>();
const errors: string[] = [];
let route = routeFromQuery(window.location.search);
let refreshing = false;
// Each read and each pushed snapshot of a section takes the next number; a read's answer is kept only
// while no later read or push took one, so an answer that was under way never hides a newer one.
const sequence = new Map<SectionKey, number>();

function nextNumber(key: SectionKey): number {
  const next = (sequence.get(key) ?? 0) + 1;
  sequence.set(key, next);
  return next;
}

function showError(text: string) {
  if (!errors.includes(text)) errors.push(text);
  render();
}

function button(label: string, kind: string, onClick: () => void, disabled = false): HTMLButtonElement {
  const element = h("button", `btn btn-${kind}`, label);
  element.type = "button";
  element.disabled = disabled;
  element.addEventListener("click", onClick);
  return element;
}

function sectionCard(key: SectionKey): HTMLElement {
  const section = SECTIONS.find((item) => item.key === key)!;
  const entry = entries.get(key);
  const failure = sectionErrors.get(key);
  const rows = sectionRows(key, entry?.data);
  const list = h("dl", "data-list");
  for (const row of rows) list.append(h("div", "data-row", h("dt", undefined, row.label), h("dd", undefined, row.value)));
  return h(
    "section",
    "card",
    h("header", "card-head", h("h2", undefined, section.title), entry?.updatedAt ? h("span", "muted small", `updated ${formatRelativeTime(entry.updatedAt, Date.now(), "")}`) : null),
    failure ? h("div", "error-note", h("span", "error-text", failure)) : null,
    !failure && entry === undefined ? h("p", "loading", "Loading…") : null,
    !failure && entry && entry.data === null ? h("p", "muted", "Not loaded yet. Refresh to fetch it.") : null,
    rows.length ? list : null,
  );
}

function render() {
  const nav = h("nav", "tabs");
  for (const item of ROUTES) {
    const link = button(item.title, route === item.route ? "primary" : "ghost", () => navigate(item.route));
    nav.append(link);
  }
  const grid = h("div", "grid");
  for (const key of sectionsForRoute(route)) grid.append(sectionCard(key));
  const notices = errors.map((text) => {
    const note = h("div", "error-note", h("span", "error-text", text));
    note.setAttribute("role", "alert");
    const dismiss = button("×", "ghost", () => {
      errors.splice(errors.indexOf(text), 1);
      render();
    });
    dismiss.setAttribute("aria-label", "Dismiss");
    note.append(dismiss);
    return note;
  });
  root!.replaceChildren(
    h(
      "header",
      "page-head",
      h("div", undefined, h("h1", undefined, "Velmora AI Dashboard"), h("p", "muted", route)),
      h(
        "div",
        "page-actions",
        button(refreshing ? "Refreshing…" : "Refresh", "secondary", () => void refresh(), refreshing),
        button("Open on the web", "primary", () => {
          invoke("open_authenticated_web_route", { route }).catch((failure) => showError(errorText(failure)));
        }),
      ),
    ),
    nav,
    ...notices,
    grid,
  );
}

function navigate(next: string) {
  route = next && next.trim() ? next.trim() : ROUTES[0]!.route;
  render();
}

async function loadSections() {
  await Promise.all(
    SECTIONS.map(async (section) => {
      const mine = nextNumber(section.key);
      try {
        const entry = await invoke<CachedDashboardEntry>(section.command);
        if (sequence.get(section.key) !== mine) return;
        entries.set(section.key, entry);
        sectionErrors.delete(section.key);
      } catch (failure) {
        if (sequence.get(section.key) === mine) sectionErrors.set(section.key, errorText(failure));
      }
    }),
  );
  render();
}

async function refresh() {
  refreshing = true;
  render();
  try {
    await invoke("refresh_dashboard_cache");
    await loadSections();
  } catch (failure) {
    showError(errorText(failure));
  } finally {
    refreshing = false;
    render();
  }
}

window.__VELMORA_DESKTOP_NAVIGATE__ = navigate;
render();

if (!hasBridge()) {
  showError("This dashboard runs inside the Velmora AI desktop app.");
} else {
  logInfo("dashboard.html", "Dashboard page loaded", route);
  listen<DashboardCacheSnapshot>("dashboard-cache-updated", (snapshot) => {
    for (const section of SECTIONS) {
      if (!snapshot || !(section.key in snapshot)) continue;
      nextNumber(section.key);
      const entry = snapshot[section.key];
      if (entry === null) {
        sectionErrors.set(section.key, "This section could not be read from the cache.");
      } else {
        entries.set(section.key, entry);
        sectionErrors.delete(section.key);
      }
    }
    render();
  }).catch((failure) => showError(errorText(failure)));
  void loadSections();
}
