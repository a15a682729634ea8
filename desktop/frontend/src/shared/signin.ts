// What the program's status says about the sign-in: a stored login or none, and why there is none.
import type { SyncStatus } from "./records";

/** A login is stored: the user counts as signed in even while the backend cannot be reached. */
export function hasLogin(status: Pick<SyncStatus, "authenticated"> & { signedIn?: boolean }): boolean {
  return status.signedIn ?? status.authenticated;
}

/**
 * The line above the sign-in form. A failed sign-in's text is not repeated here (the form shows it
 * where the user acted); a login the backend refused says so.
 */
export function signInMessage(status: Pick<SyncStatus, "authState" | "message">): string {
  if (status.authState === "session_expired") return "Velmora AI no longer accepts your sign-in. Sign in again.";
  if (status.authState === "error" || status.authState === "registering_device") return "Sign in to start Kossam sync.";
  return status.message || "Sign in to start Kossam sync.";
}
