// The failures people meet, in plain words: what happened and what to do, in one short sentence.
// The program's own text stays available behind "Details"; texts nobody maps are shown as they are.

export type FailureKind =
  | "wrong-password"
  | "signed-out"
  | "unreachable"
  | "timed-out"
  | "unavailable"
  | "group"
  | "refused"
  | "vpn-setup"
  | "other";

export interface PlainFailure {
  kind: FailureKind;
  /** The sentence to show. */
  summary: string;
  /** The program's own text, when the summary is not it. */
  details: string | null;
}

export const FAILURE_TEXTS: Record<Exclude<FailureKind, "other">, string> = {
  "wrong-password": "The email or password is not right. Check them and sign in again.",
  "signed-out": "You are not signed in. Sign in to Velmora AI, then try again.",
  unreachable: "Velmora AI cannot be reached. Check your internet connection, then try again; nothing on this computer was lost.",
  "timed-out": "Velmora AI took too long to answer. Try again in a moment.",
  unavailable: "The Velmora AI service is not available right now. Try again in a few minutes.",
  group: "This account may not use the Velmora services on this computer yet. Ask an administrator to add you to the \"velmora\" group, then sign out of your computer and in again.",
  refused: "The Velmora AI service turned the request down. Try again later; if it keeps happening, contact support.",
  // The tunnel service answers every failed connect with one fixed text; the cause is only in its log.
  "vpn-setup":
    "The VPN could not be turned on: the VPN service on this computer failed to set up the tunnel. Its log says why: /var/lib/VelmoraAI/morvek-service.log (readable by the \"velmora\" group).",
};

// The step names the program gives a backend request that got no reply at all (its connection failed).
const UNSENT_STEPS = [
  "request desktop login",
  "request desktop session refresh",
  "register desktop signing key",
  "request Kossam desktop discovery",
  "request desktop Kossam session",
  "request dashboard API",
];

const RULES: ReadonlyArray<[FailureKind, RegExp]> = [
  ["vpn-setup", /^Morvek is still setting up\b/],
  ["wrong-password", /desktop login returned an error: HTTP (400|401)\b|Invalid login credentials|invalid_grant/i],
  ["signed-out", /login is required before Kossam sync|no longer accepts your sign-in/i],
  ["group", /not in the .?velmora.? group|Permission denied.*(token|velmora)|(token|velmora).*Permission denied/i],
  ["timed-out", /timed? ?out|Timeout was reached|time-out/i],
  [
    "unreachable",
    /Could not resolve host|Couldn't resolve host|Couldn't connect to server|Could not connect|Connection refused|Failed to connect|Network is unreachable|No route to host|SSL connect error|Connection reset/i,
  ],
  ["unavailable", /HTTP (502|503|504)\b|Service Unavailable|Bad Gateway|maintenance mode/i],
];

export function classifyFailure(text: string): FailureKind {
  const trimmed = text.trim();
  for (const [kind, pattern] of RULES) if (pattern.test(trimmed)) return kind;
  // A bare code from a service ("not_found", "service_unavailable").
  if (/^[a-z]+(_[a-z]+)+$/.test(trimmed) || /^(not_found|forbidden|unauthorized)$/.test(trimmed)) return "refused";
  // A request step with nothing after it: the request was never answered.
  if (UNSENT_STEPS.some((step) => trimmed === step || trimmed.startsWith(`${step}: `))) return "unreachable";
  if (/^request [A-Za-z][A-Za-z ]*$/.test(trimmed)) return "unreachable";
  return "other";
}

export function explainFailure(text: string): PlainFailure {
  const kind = classifyFailure(text);
  if (kind === "other") return { kind, summary: text, details: null };
  return { kind, summary: FAILURE_TEXTS[kind], details: text };
}

// The systemd unit each service runs as, named in what the user is told to run.
const SERVICE_UNITS = { VPN: "velmora-pelgrun", "home server": "velmora-private-server" } as const;

/** Why a local service (the VPN's or the home server's) cannot be used, as the program tells it apart. */
export function serviceProblemText(problem: string | undefined, service: keyof typeof SERVICE_UNITS, detail?: string): string | null {
  switch (problem) {
    case "not_running":
      return `The ${service} service is not running on this computer. Start it with "sudo systemctl start ${SERVICE_UNITS[service]}", then try again.`;
    case "no_token_access":
      return `Your account may not use the ${service} service yet: join the "velmora" group (sudo usermod -aG velmora $USER), then log out of your computer and back in.`;
    case "error":
      return `The ${service} service answered with an error${detail ? `: ${detail}` : ""}.`;
    default:
      return null;
  }
}
