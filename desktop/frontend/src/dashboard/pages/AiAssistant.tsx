// The AI assistant: the models on offer and the latest conversations.
import { unwrap } from "../../shared/data";
import { Card } from "../../shared/ui";
import { PageHeader, RecordList, SourceState, useApiSource, WebRouteButton } from "../components";

export function AiAssistant() {
  const models = useApiSource("/api/web-ai/models");
  const history = useApiSource("/api/web-ai/history", { limit: 5 });
  return (
    <>
      <PageHeader title="AI assistant" actions={<WebRouteButton route="/app/premium-ai" kind="primary">Open the assistant</WebRouteButton>} />
      <div className="grid">
        <Card title="Models">
          <SourceState source={models}>
            <RecordList value={unwrap(models.data)} empty="No models are available right now." fields={3} />
          </SourceState>
        </Card>
        <Card title="Recent conversations">
          <SourceState source={history}>
            <RecordList value={unwrap(history.data)} empty="No conversations yet." fields={3} />
          </SourceState>
        </Card>
      </div>
    </>
  );
}
