// Small building blocks shared by the widget and the dashboard: cards, badges, buttons, error
// notes, label/value lists and the hooks that run commands and keep their errors on screen.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { errorText } from "./bridge";
import type { FieldRow } from "./data";
import { explainFailure } from "./failures";
import { formatElapsed, type StateLabel } from "./format";

export function Logo({ size = 28 }: { size?: number }) {
  return (
    <svg className="logo" width={size} height={size} viewBox="0 0 64 64" aria-hidden="true">
      <defs>
        <linearGradient id="velmora-logo" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#6d5dfc" />
          <stop offset="1" stopColor="#22b8cf" />
        </linearGradient>
      </defs>
      <rect width="64" height="64" rx="16" fill="url(#velmora-logo)" />
      <path d="M17 19h8.5L32 38.5 38.5 19H47L36 47h-8z" fill="#fff" />
    </svg>
  );
}

export function Badge({ label }: { label: StateLabel }) {
  return <span className={`badge badge-${label.tone}`}>{label.text}</span>;
}

export function Card({ title, badge, actions, children, className }: {
  title: ReactNode;
  badge?: ReactNode;
  actions?: ReactNode;
  children?: ReactNode;
  className?: string;
}) {
  return (
    <section className={`card ${className ?? ""}`}>
      <header className="card-head">
        <h2>{title}</h2>
        {badge}
        {actions && <div className="card-actions">{actions}</div>}
      </header>
      {children}
    </section>
  );
}

export function Button({ children, onClick, busy, disabled, kind = "secondary", type = "button", title }: {
  children: ReactNode;
  onClick?: () => void;
  busy?: boolean;
  disabled?: boolean;
  kind?: "primary" | "secondary" | "danger" | "ghost";
  type?: "button" | "submit";
  title?: string;
}) {
  return (
    <button type={type} className={`btn btn-${kind}${busy ? " is-busy" : ""}`} onClick={onClick} disabled={disabled || busy} title={title} aria-busy={busy || undefined}>
      {busy && <span className="spinner" aria-hidden="true" />}
      {children}
    </button>
  );
}

/** The program's own text of a failure, folded away under "Details". */
export function FailureDetails({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <details className="error-details">
      <summary>Details</summary>
      <code>{text}</code>
    </details>
  );
}

/** A command's failure, shown where the user acted: one plain sentence, the program's text under "Details". */
export function ErrorNote({ error, onDismiss }: { error: string | null | undefined; onDismiss?: () => void }) {
  if (!error) return null;
  const plain = explainFailure(error);
  return (
    <div className="error-note" role="alert" data-failure={plain.kind}>
      <div className="error-body">
        <span className="error-text">{plain.summary}</span>
        <FailureDetails text={plain.details} />
      </div>
      {onDismiss && (
        <button type="button" className="error-dismiss" onClick={onDismiss} aria-label="Dismiss">
          ×
        </button>
      )}
    </div>
  );
}

export function Notice({ children }: { children: ReactNode }) {
  return <p className="notice">{children}</p>;
}

export function Loading({ text = "Loading…" }: { text?: string }) {
  return (
    <p className="loading">
      <span className="spinner" aria-hidden="true" /> {text}
    </p>
  );
}

export function DataList({ rows, empty = "Nothing to show yet." }: { rows: readonly FieldRow[]; empty?: string }) {
  if (!rows.length) return <p className="muted">{empty}</p>;
  return (
    <dl className="data-list">
      {rows.map((row) => (
        <div className="data-row" key={row.label}>
          <dt>{row.label}</dt>
          <dd>{row.value}</dd>
        </div>
      ))}
    </dl>
  );
}

export function Toggle({ checked, onChange, disabled, label }: { checked: boolean; onChange: (value: boolean) => void; disabled?: boolean; label: string }) {
  return (
    <label className={`toggle${disabled ? " is-disabled" : ""}`}>
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(event) => onChange(event.target.checked)} />
      <span className="toggle-track" aria-hidden="true">
        <span className="toggle-thumb" />
      </span>
      <span className="toggle-label">{label}</span>
    </label>
  );
}

export interface AsyncState<T> {
  data: T | undefined;
  error: string | null;
  loading: boolean;
  reload: () => Promise<void>;
  setData: (value: T) => void;
}

/** Loads a value when mounted (and when `deps` change); keeps the last value while reloading. */
export function useAsync<T>(load: () => Promise<T>, deps: readonly unknown[] = []): AsyncState<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const generation = useRef(0);
  const loadRef = useRef(load);
  loadRef.current = load;

  const reload = useCallback(async () => {
    const mine = ++generation.current;
    setLoading(true);
    try {
      const value = await loadRef.current();
      if (mine === generation.current) {
        setData(value);
        setError(null);
      }
    } catch (failure) {
      if (mine === generation.current) setError(errorText(failure));
    } finally {
      if (mine === generation.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void reload();
  }, deps);

  // A value set by an action's reply is newer than any read still under way: that read is dropped.
  const set = useCallback((value: T) => {
    generation.current += 1;
    setData(value);
    setError(null);
    setLoading(false);
  }, []);

  return { data, error, loading, reload, setData: set };
}

export interface ActionState {
  busy: boolean;
  error: string | null;
  /** When the running action began (ms since the epoch), for its elapsed time. */
  startedAt: number | null;
  /** Starts the action unless one is running already; a refused start resolves to undefined. */
  run: <T>(action: () => Promise<T>) => Promise<T | undefined>;
  clearError: () => void;
}

/** Runs one user action at a time and keeps its failure text for display. */
export function useAction(): ActionState {
  const [startedAt, setStartedAt] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  // A ref, not the state: two clicks in one frame must not both start.
  const running = useRef(false);
  const run = useCallback(async <T,>(action: () => Promise<T>) => {
    if (running.current) return undefined;
    running.current = true;
    setStartedAt(Date.now());
    setError(null);
    try {
      return await action();
    } catch (failure) {
      setError(errorText(failure));
      return undefined;
    } finally {
      running.current = false;
      setStartedAt(null);
    }
  }, []);
  return { busy: startedAt !== null, error, startedAt, run, clearError: useCallback(() => setError(null), []) };
}

/** The current time, moving on every `periodMs` while `active`. */
export function useNow(active: boolean, periodMs = 1000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const timer = window.setInterval(() => setNow(Date.now()), periodMs);
    return () => window.clearInterval(timer);
  }, [active, periodMs]);
  return now;
}

/** A long action under way: what it does and how long it has been running. */
export function Progress({ label, startedAt, hint }: { label: string; startedAt?: number | null; hint?: string }) {
  const now = useNow(startedAt !== null && startedAt !== undefined);
  return (
    <p className="activity" role="status">
      <span className="spinner" aria-hidden="true" /> <span className="activity-label">{label}</span>
      {startedAt !== null && startedAt !== undefined && <span className="elapsed"> {formatElapsed(now - startedAt)}</span>}
      {hint && <span className="muted small activity-hint">{hint}</span>}
    </p>
  );
}
