// The account's notifications; a notification with a link opens it in the browser.
import { invoke } from "../../shared/bridge";
import { formatRelativeTime } from "../../shared/format";
import { isRecord, itemTitle, listOf, pickString, unwrap } from "../../shared/data";
import { Button, Card, ErrorNote, useAction } from "../../shared/ui";
import { PageHeader, SourceState, useApiSource } from "../components";

function NotificationItem({ item }: { item: unknown }) {
  const open = useAction();
  const body = pickString(item, ["body", "message", "text", "description"]);
  const when = pickString(item, ["createdAt", "created_at", "sentAt", "date"]);
  const link = pickString(item, ["url", "link", "href", "actionUrl"]);
  const unread = isRecord(item) && (item.read === false || item.isRead === false || item.readAt === null);
  return (
    <li className={`notification${unread ? " is-unread" : ""}`}>
      <div className="notification-head">
        <span className="record-title">{itemTitle(item, "Notification")}</span>
        {when && <span className="muted small">{formatRelativeTime(when, Date.now(), "")}</span>}
      </div>
      {body && body !== itemTitle(item, "") && <p>{body}</p>}
      {link && /^https?:\/\//i.test(link) && (
        <Button kind="ghost" busy={open.busy} onClick={() => void open.run(() => invoke("open_external_url", { url: link }))}>
          Open
        </Button>
      )}
      <ErrorNote error={open.error} onDismiss={open.clearError} />
    </li>
  );
}

export function Notifications() {
  const source = useApiSource("/api/notifications", { limit: 20 });
  const items = listOf(unwrap(source.data));
  return (
    <>
      <PageHeader title="Notifications" actions={<Button kind="ghost" onClick={() => void source.reload()}>Refresh</Button>} />
      <Card title="Latest">
        <SourceState source={source}>
          {items.length ? (
            <ul className="notification-list">
              {items.map((item, index) => (
                <NotificationItem key={index} item={item} />
              ))}
            </ul>
          ) : (
            <p className="muted">You have no notifications.</p>
          )}
        </SourceState>
      </Card>
    </>
  );
}
