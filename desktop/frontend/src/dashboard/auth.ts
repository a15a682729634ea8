// What the backend's auth-session reply says about the user: signed in or not, and who.
import { accountEmail, accountName, isRecord } from "../shared/data";

export interface AuthView {
  signedIn: boolean;
  name?: string;
  email?: string;
  /** Why the user counts as signed out, when the reply says. */
  reason?: string;
}

/**
 * The program answers `get_desktop_auth_session` with the backend's reply body whatever its status,
 * so a refusal arrives as a body too: an `error` text, `success` or `authenticated` false, or no user.
 */
export function readAuthSession(body: unknown): AuthView {
  if (!isRecord(body)) return { signedIn: false };
  const reason = [body.error, body.message].find((value): value is string => typeof value === "string" && value.trim() !== "");
  if (body.success === false || body.authenticated === false || typeof body.error === "string") {
    return { signedIn: false, reason };
  }
  if (("user" in body && body.user === null) || ("session" in body && body.session === null && !isRecord(body.user))) {
    return { signedIn: false, reason };
  }
  const session = isRecord(body.session) ? body.session : undefined;
  const data = isRecord(body.data) ? body.data : undefined;
  const user = [body.user, session?.user, data?.user, data, body].find(isRecord);
  return { signedIn: true, name: accountName(user), email: accountEmail(user) };
}
