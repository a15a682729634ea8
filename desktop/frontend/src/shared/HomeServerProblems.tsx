// What keeps the home server from working, shown on the widget's card and the dashboard's page.
import { serviceProblemText } from "./failures";
import type { HomeServerStatus } from "./records";
import { FailureDetails } from "./ui";

/** What keeps the home server from working: its service, or a registration the backend did not take. */
export function HomeServerProblems({ status }: { status: HomeServerStatus }) {
  const problem = status.tunnelState === "service_unavailable" ? serviceProblemText(status.serviceProblem, "home server", status.serviceError) : null;
  return (
    <>
      {problem && <p className="inline-warning service-problem">{problem}</p>}
      {status.registrationWarning && (
        <div className="inline-warning registration-warning">
          <span>The home server is on, but Velmora AI did not record it, so your other devices may not find it. Turn it off and on again to retry.</span>
          <FailureDetails text={status.registrationWarning} />
        </div>
      )}
    </>
  );
}
