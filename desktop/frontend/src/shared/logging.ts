// Log entries of the pages, written through the program's error-report log. A failing log call is ignored.
import { invoke } from "./bridge";

export function logInfo(source: string, message: string, details?: string | null): void {
  invoke("report_client_log", { request: { level: "INFO", source, message, details: details ?? null } }).catch(() => {});
}

export function logError(source: string, message: string, details?: string | null): void {
  invoke("report_client_error", { request: { source, message, details: details ?? null } }).catch(() => {});
}

/** Reports uncaught errors and unhandled rejections of the page under `<prefix>.error` and `<prefix>.unhandledrejection`. */
export function installErrorReporting(prefix: string): void {
  window.addEventListener("error", (event) => {
    const message = (event.error instanceof Error && event.error.message) || event.message || "window.error";
    const where = [event.filename || "?", event.lineno || "?", event.colno || "?"].join(":");
    logError(`${prefix}.error`, message, where);
  });
  window.addEventListener("unhandledrejection", (event) => {
    const reason: unknown = event.reason;
    const message = reason instanceof Error ? reason.message : reason !== undefined && reason !== null ? String(reason) : "";
    const stack = reason instanceof Error && reason.stack ? reason.stack : null;
    logError(`${prefix}.unhandledrejection`, message || "unhandledrejection", stack);
  });
}
