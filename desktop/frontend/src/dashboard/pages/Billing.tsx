// Billing status of the account; changes to it are made on the web.
import { PageHeader, SourceCard, WebRouteButton } from "../components";

export function Billing() {
  return (
    <>
      <PageHeader
        title="Billing"
        subtitle="Your subscription and payments."
        actions={
          <>
            <WebRouteButton route="/app/top-up">Top up</WebRouteButton>
            <WebRouteButton route="/app/billing" kind="primary">
              Manage billing
            </WebRouteButton>
          </>
        }
      />
      <div className="grid">
        <SourceCard title="Subscription" url="/api/web-billing/status" limit={16} />
        <SourceCard title="Premium AI" url="/api/web-billing/premium-ai/status" limit={12} />
      </div>
    </>
  );
}
