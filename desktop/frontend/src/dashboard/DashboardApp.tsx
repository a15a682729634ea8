// The dashboard window: navigation by the location hash, the account gate and the pages.
import { useEffect, useState, type ReactNode } from "react";
import { errorText, invoke } from "../shared/bridge";
import { classifyFailure } from "../shared/failures";
import type { SyncStatus } from "../shared/records";
import { hasLogin, signInMessage } from "../shared/signin";
import { Button, Card, ErrorNote, Logo, useAsync } from "../shared/ui";
import { SignInCard } from "../shared/SignInCard";
import { SignOutButton } from "../shared/SignOutButton";
import { readAuthSession, type AuthView } from "./auth";
import { NAVIGATION, pageForRoute, routeFromHash, type PageId } from "./routing";
import { AiAssistant } from "./pages/AiAssistant";
import { Billing } from "./pages/Billing";
import { HomeServer } from "./pages/HomeServer";
import { MediaGallery } from "./pages/MediaGallery";
import { Notifications } from "./pages/Notifications";
import { Overview } from "./pages/Overview";
import { Profile } from "./pages/Profile";
import { Settings } from "./pages/Settings";
import { Store } from "./pages/Store";
import { Usage } from "./pages/Usage";

/** Pages that show the account's data from the backend and so need a signed-in user. */
const ACCOUNT_PAGES: ReadonlySet<PageId> = new Set(["overview", "usage", "notifications", "store", "billing", "account", "ai"]);

function useHashRoute(): string {
  const [route, setRoute] = useState(() => routeFromHash(window.location.hash));
  useEffect(() => {
    const follow = () => setRoute(routeFromHash(window.location.hash));
    window.addEventListener("hashchange", follow);
    return () => window.removeEventListener("hashchange", follow);
  }, []);
  return route;
}

interface AuthState extends AuthView {
  failure?: string;
  /** The user has a login but the backend could not say who: the pages say so and keep the user signed in. */
  unreachable?: boolean;
}

/**
 * The program's status says whether a login is stored; the backend says whose it is. A backend that
 * cannot be reached is not a signed-out user.
 */
async function loadAuth(): Promise<AuthState> {
  let status: SyncStatus | undefined;
  try {
    status = await invoke<SyncStatus>("get_status");
  } catch {
    status = undefined;
  }
  if (status && !hasLogin(status)) return { signedIn: false, reason: signInMessage(status) };
  try {
    return readAuthSession(await invoke("get_desktop_auth_session"));
  } catch (failure) {
    const text = errorText(failure);
    const kind = classifyFailure(text);
    if (kind === "signed-out") return { signedIn: false, reason: "Sign in to see your account." };
    if (status) return { signedIn: true, unreachable: true, failure: text };
    return { signedIn: false, failure: text };
  }
}

function Unreachable({ failure, onRetry, busy }: { failure: string; onRetry: () => void; busy: boolean }) {
  return (
    <div className="sign-in-page">
      <Card title="Velmora AI cannot be reached" className="unreachable">
        <p className="muted">You are still signed in; this page needs the Velmora AI service to show your account.</p>
        <ErrorNote error={failure} />
        <Button kind="primary" busy={busy} onClick={onRetry}>
          Try again
        </Button>
      </Card>
    </div>
  );
}

function NotFound({ route }: { route: string }) {
  return (
    <div className="empty-page">
      <h1>Page not found</h1>
      <p className="muted">There is no page at {route}.</p>
      <a className="link" href="#/app/dashboard">
        Go to the overview
      </a>
    </div>
  );
}

export function DashboardApp() {
  const route = useHashRoute();
  const page = pageForRoute(route);
  const auth = useAsync(loadAuth, []);
  const signedIn = auth.data?.signedIn ?? false;

  // The user may sign in or out in the widget while this window is hidden: look again when it comes back.
  useEffect(() => {
    const recheck = () => void auth.reload();
    window.addEventListener("focus", recheck);
    return () => window.removeEventListener("focus", recheck);
  }, [auth.reload]);

  let content: ReactNode;
  if (ACCOUNT_PAGES.has(page) && auth.data?.unreachable) {
    content = <Unreachable failure={auth.data.failure ?? ""} busy={auth.loading} onRetry={() => void auth.reload()} />;
  } else if (ACCOUNT_PAGES.has(page) && !signedIn) {
    content = auth.loading && !auth.data ? (
      <p className="loading">Checking your sign-in…</p>
    ) : (
      <div className="sign-in-page">
        <SignInCard message={auth.data?.reason ?? "Sign in to see your account."} onSignedIn={() => void auth.reload()} />
        <ErrorNote error={auth.data?.failure} />
      </div>
    );
  } else {
    switch (page) {
      case "overview":
        content = <Overview />;
        break;
      case "usage":
        content = <Usage />;
        break;
      case "notifications":
        content = <Notifications />;
        break;
      case "store":
        content = <Store />;
        break;
      case "billing":
        content = <Billing />;
        break;
      case "account":
        content = <Profile onSignedOut={() => void auth.reload()} />;
        break;
      case "ai":
        content = <AiAssistant />;
        break;
      case "home-server":
        content = <HomeServer />;
        break;
      case "media-gallery":
        content = <MediaGallery />;
        break;
      case "settings":
        content = <Settings />;
        break;
      default:
        content = <NotFound route={route} />;
    }
  }

  return (
    <div className="dash">
      <aside className="sidebar">
        <div className="brand">
          <Logo size={32} />
          <span>Velmora AI</span>
        </div>
        <nav>
          {NAVIGATION.map((entry) => (
            <a key={entry.route} href={`#${entry.route}`} className={`nav-link${entry.page === page ? " is-active" : ""}`} aria-current={entry.page === page ? "page" : undefined}>
              {entry.title}
            </a>
          ))}
        </nav>
        <div className="sidebar-foot">
          {signedIn ? (
            <>
              <div className="who">{auth.data?.name ?? "Signed in"}</div>
              {auth.data?.unreachable && <div className="muted small">Velmora AI cannot be reached</div>}
              {auth.data?.email && auth.data.email !== auth.data.name && <div className="muted small">{auth.data.email}</div>}
              <SignOutButton onSignedOut={() => auth.reload()} />
            </>
          ) : (
            <div className="muted small">Not signed in</div>
          )}
        </div>
      </aside>
      <main className="content" key={route}>
        {content}
      </main>
    </div>
  );
}
