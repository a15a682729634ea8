// Pieces shared by the dashboard's pages: page headers, cards fed by one backend source, lists of
// records and the buttons that open the service's web pages.
import type { ReactNode } from "react";
import { invoke } from "../shared/bridge";
import { describeFields, itemTitle, listOf, scalarText, unwrap } from "../shared/data";
import { Button, Card, DataList, ErrorNote, Loading, useAction, useAsync, type AsyncState } from "../shared/ui";
import { api, type QueryValue } from "./api";

export function PageHeader({ title, subtitle, actions }: { title: string; subtitle?: ReactNode; actions?: ReactNode }) {
  return (
    <header className="page-head">
      <div>
        <h1>{title}</h1>
        {subtitle && <p className="muted">{subtitle}</p>}
      </div>
      {actions && <div className="page-actions">{actions}</div>}
    </header>
  );
}

/** Opens a route of the service's web site in the browser, signed in through a one-time link. */
export function WebRouteButton({ route, children, kind = "secondary" }: { route: string; children: ReactNode; kind?: "primary" | "secondary" | "ghost" }) {
  const action = useAction();
  return (
    <span className="stack-inline">
      <Button kind={kind} busy={action.busy} onClick={() => void action.run(() => invoke("open_authenticated_web_route", { route }))}>
        {children}
      </Button>
      <ErrorNote error={action.error} onDismiss={action.clearError} />
    </span>
  );
}

export function useApiSource<T = unknown>(url: string, params?: Record<string, QueryValue>): AsyncState<T> {
  return useAsync(() => api.get<T>(url, params), [url, JSON.stringify(params ?? {})]);
}

/** The loading, error and retry states around a source's content. */
export function SourceState({ source, children }: { source: AsyncState<unknown>; children: ReactNode }) {
  if (source.loading && source.data === undefined) return <Loading />;
  if (source.error)
    return (
      <div className="stack">
        <ErrorNote error={source.error} />
        <Button kind="ghost" onClick={() => void source.reload()}>
          Try again
        </Button>
      </div>
    );
  return <>{children}</>;
}

/** A card showing one backend source as label/value rows, or as `render` draws it. */
export function SourceCard({ title, url, params, render, limit }: {
  title: string;
  url: string;
  params?: Record<string, QueryValue>;
  render?: (data: unknown) => ReactNode;
  limit?: number;
}) {
  const source = useApiSource(url, params);
  return (
    <Card title={title}>
      <SourceState source={source}>{render ? render(unwrap(source.data)) : <DataList rows={describeFields(unwrap(source.data), { limit })} />}</SourceState>
    </Card>
  );
}

/** Records of a list, each with its title and a few of its fields. */
export function RecordList({ value, empty, fields = 4, extra }: { value: unknown; empty: string; fields?: number; extra?: (item: unknown) => ReactNode }) {
  const items = listOf(value);
  if (!items.length) return <p className="muted">{empty}</p>;
  return (
    <ul className="record-list">
      {items.map((item, index) => {
        const title = typeof item === "object" ? itemTitle(item) : (scalarText(item) ?? "—");
        return (
          <li key={index} className="record">
            <div className="record-title">{title}</div>
            <DataList rows={describeFields(item, { limit: fields, exclude: ["title", "name", "displayName", "id", "_id"] })} empty="" />
            {extra?.(item)}
          </li>
        );
      })}
    </ul>
  );
}
