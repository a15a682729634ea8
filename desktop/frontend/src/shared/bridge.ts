// The pages' only road to the program: the shell's command bridge (invoke) and its events (listen).
// The shell puts one global object into every page it serves; see README.md for its members.

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface ShellGlobal {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  event?: {
    listen(event: string, handler: (event: ShellEvent) => void): Promise<() => void>;
  };
  /** URL of the shell's asset protocol for a file of the program's asset cache. */
  assetUrl?(localPath: string): string;
}

declare global {
  interface Window {
    __VELMORA_SHELL__?: ShellGlobal;
    __VELMORA_DESKTOP_INITIAL_ROUTE__?: unknown;
    __VELMORA_DESKTOP_NAVIGATE__?: (route: string) => void;
  }
}

export const BRIDGE_MISSING = "The Velmora AI desktop app is not connected to this page.";

/** A rejected command, carrying the program's own error text. */
export class CommandError extends Error {
  readonly command: string;
  constructor(command: string, message: string) {
    super(message);
    this.name = "CommandError";
    this.command = command;
  }
}

export function shellGlobal(): ShellGlobal | undefined {
  const shell = typeof window === "undefined" ? undefined : window.__VELMORA_SHELL__;
  return shell && typeof shell.invoke === "function" ? shell : undefined;
}

export function hasBridge(): boolean {
  return shellGlobal() !== undefined;
}

/** The text to show for anything a command or a handler threw. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error || "Unknown error";
  if (error instanceof Error) return error.message || error.name;
  if (error && typeof error === "object") {
    const message = (error as { message?: unknown }).message;
    if (typeof message === "string" && message) return message;
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return error === undefined || error === null ? "Unknown error" : String(error);
}

export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const shell = shellGlobal();
  if (!shell) throw new CommandError(command, BRIDGE_MISSING);
  try {
    return (await shell.invoke(command, args)) as T;
  } catch (error) {
    throw new CommandError(command, errorText(error));
  }
}

/** Subscribes to a program event; resolves to the function that ends the subscription. */
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const shell = shellGlobal();
  if (!shell?.event?.listen) throw new Error(BRIDGE_MISSING);
  return shell.event.listen(event, (received) => handler(received.payload as T));
}

export function assetUrl(localPath: string): string | undefined {
  const shell = shellGlobal();
  return shell?.assetUrl ? shell.assetUrl(localPath) : undefined;
}
