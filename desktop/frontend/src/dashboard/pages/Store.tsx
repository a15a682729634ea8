// The user's store: plans bought and own listings; buying happens on the web store.
import { unwrap } from "../../shared/data";
import { Card } from "../../shared/ui";
import { PageHeader, RecordList, SourceState, useApiSource, WebRouteButton } from "../components";

export function Store() {
  const plans = useApiSource("/api/store/my-store-plans");
  const listings = useApiSource("/my-listings");
  return (
    <>
      <PageHeader title="Store" subtitle="Your plans and listings." actions={<WebRouteButton route="/app/store" kind="primary">Open the store</WebRouteButton>} />
      <div className="grid">
        <Card title="My plans">
          <SourceState source={plans}>
            <RecordList value={unwrap(plans.data)} empty="You have no store plans yet." />
          </SourceState>
        </Card>
        <Card title="My listings">
          <SourceState source={listings}>
            <RecordList value={unwrap(listings.data)} empty="You have no listings." />
          </SourceState>
        </Card>
      </div>
    </>
  );
}
