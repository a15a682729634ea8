// The dashboard's HTTP client. Inside the program every backend request goes through the
// `desktop_api_request` command, which signs it and sends it to the backend.
import { invoke } from "../shared/bridge";
import { isRecord } from "../shared/data";
import type { DashboardApiRequest, DashboardApiResponse } from "../shared/records";

export const FORM_DATA_REFUSED = "Desktop FormData requests are not supported yet.";

export type QueryValue = string | number | boolean | null | undefined;

export interface RequestOptions {
  method?: string;
  params?: Record<string, QueryValue>;
  body?: unknown;
}

/** A reply with a failure status, with the text the backend gave for it. */
export class ApiError extends Error {
  readonly status: number;
  readonly body: unknown;
  constructor(status: number, message: string, body: unknown) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.body = body;
  }
}

function isFormData(body: unknown): boolean {
  return typeof FormData !== "undefined" && body instanceof FormData;
}

/** Path and query of a target; a full URL loses its origin. */
export function requestTarget(url: string, params?: Record<string, QueryValue>): string {
  let target = url.trim();
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(target)) {
    try {
      const parsed = new URL(target);
      target = parsed.pathname + parsed.search;
    } catch {
      // Not a URL after all: sent as written.
    }
  }
  const query = new URLSearchParams();
  for (const [key, value] of Object.entries(params ?? {})) {
    if (value !== undefined && value !== null) query.append(key, String(value));
  }
  const extra = query.toString();
  if (!extra) return target;
  if (!target.includes("?")) return `${target}?${extra}`;
  return target.endsWith("?") || target.endsWith("&") ? `${target}${extra}` : `${target}&${extra}`;
}

/** A text body is sent as the JSON it holds when it parses, else as text; no body as null. */
export function requestBody(body: unknown): unknown {
  if (body === undefined || body === null) return null;
  if (typeof body === "string") {
    try {
      return JSON.parse(body);
    } catch {
      return body;
    }
  }
  return body;
}

/** The `request` argument of `desktop_api_request`. Throws for a form-data body, which the program cannot carry. */
export function buildApiRequest(url: string, options: RequestOptions = {}): DashboardApiRequest {
  if (isFormData(options.body)) throw new Error(FORM_DATA_REFUSED);
  return {
    method: (options.method ?? "GET").toUpperCase(),
    url: requestTarget(url, options.params),
    body: requestBody(options.body),
  };
}

export async function apiRequest<T = unknown>(url: string, options: RequestOptions = {}): Promise<DashboardApiResponse<T>> {
  const request = buildApiRequest(url, options);
  return invoke<DashboardApiResponse<T>>("desktop_api_request", { request });
}

/** The text of a failed reply: the backend's `error` or `message`, else the status. */
export function failureText(status: number, body: unknown): string {
  if (isRecord(body)) {
    for (const key of ["error", "message", "detail"]) {
      const value = body[key];
      if (typeof value === "string" && value.trim()) return value;
      if (isRecord(value) && typeof value.message === "string" && value.message.trim()) return value.message;
    }
  }
  return `The server answered with status ${status}.`;
}

/** The body of a successful reply; a failure status throws `ApiError`. */
export async function apiCall<T = unknown>(url: string, options: RequestOptions = {}): Promise<T> {
  const response = await apiRequest<T>(url, options);
  if (!response.ok) throw new ApiError(response.status, failureText(response.status, response.body), response.body);
  return response.body;
}

export const api = {
  get: <T = unknown>(url: string, params?: Record<string, QueryValue>) => apiCall<T>(url, { method: "GET", params }),
  post: <T = unknown>(url: string, body?: unknown) => apiCall<T>(url, { method: "POST", body }),
};
