// Usage of the account: storage and transfer, the premium AI allowance and the network limits.
import { PageHeader, SourceCard } from "../components";

export function Usage() {
  return (
    <>
      <PageHeader title="Usage" subtitle="How much of your plan you have used." />
      <div className="grid">
        <SourceCard title="Drive and transfer" url="/usage" limit={16} />
        <SourceCard title="Premium AI" url="/api/web-billing/premium-ai/status" limit={12} />
        <SourceCard title="Zarvo limits" url="/user/zarvo-limits" limit={12} />
      </div>
    </>
  );
}
