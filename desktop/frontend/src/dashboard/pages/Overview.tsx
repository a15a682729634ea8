// The dashboard's first page: account, usage, latest notifications and the AI assistant at a glance.
import { accountEmail, accountName, itemTitle, listOf, planName, unwrap } from "../../shared/data";
import { Card } from "../../shared/ui";
import { PageHeader, SourceCard, SourceState, useApiSource, WebRouteButton } from "../components";

function AccountCard() {
  const profile = useApiSource("/user/profile");
  const billing = useApiSource("/api/web-billing/status");
  const data = unwrap(profile.data);
  return (
    <Card title="Account" actions={<WebRouteButton route="/app/account" kind="ghost">Manage</WebRouteButton>}>
      <SourceState source={profile}>
        <p className="big">{accountName(data) ?? "Your account"}</p>
        {accountEmail(data) && <p className="muted">{accountEmail(data)}</p>}
      </SourceState>
      <SourceState source={billing}>
        <p>
          Plan: <strong>{planName(unwrap(billing.data)) ?? "Free"}</strong>
        </p>
      </SourceState>
    </Card>
  );
}

function LatestNotifications() {
  const source = useApiSource("/api/notifications", { limit: 3 });
  const items = listOf(unwrap(source.data)).slice(0, 3);
  return (
    <Card title="Notifications" actions={<a className="link" href="#/app/notifications">All notifications</a>}>
      <SourceState source={source}>
        {items.length ? (
          <ul className="plain-list">
            {items.map((item, index) => (
              <li key={index}>{itemTitle(item, "Notification")}</li>
            ))}
          </ul>
        ) : (
          <p className="muted">You have no notifications.</p>
        )}
      </SourceState>
    </Card>
  );
}

function AiCard() {
  const models = useApiSource("/api/web-ai/models");
  const count = listOf(unwrap(models.data)).length;
  return (
    <Card title="AI assistant" actions={<a className="link" href="#/app/premium-ai">Details</a>}>
      <SourceState source={models}>
        <p>{count ? `${count} model${count === 1 ? "" : "s"} ready to use.` : "The assistant is ready."}</p>
      </SourceState>
    </Card>
  );
}

export function Overview() {
  return (
    <>
      <PageHeader title="Overview" subtitle="Your Velmora AI account on this computer." />
      <div className="grid">
        <AccountCard />
        <SourceCard title="Usage" url="/usage" limit={6} />
        <LatestNotifications />
        <AiCard />
      </div>
    </>
  );
}
