// Entry of "/react-app/index.html": picks the first route, then routes by the location hash.
import { createRoot } from "react-dom/client";
import { hasBridge } from "../shared/bridge";
import { installErrorReporting, logInfo } from "../shared/logging";
import "../styles/base.css";
import "../styles/dashboard.css";
import { DashboardApp } from "./DashboardApp";
import { chooseInitialRoute } from "./routing";

const root = document.getElementById("root");
if (!root) throw new Error("App root is missing");

installErrorReporting("react.window");

if (hasBridge()) {
  const route = chooseInitialRoute({
    initialRoute: window.__VELMORA_DESKTOP_INITIAL_ROUTE__,
    hash: window.location.hash,
    search: window.location.search,
  });
  window.history.replaceState(null, "", `/react-app/index.html#${route}`);
  logInfo("react.init", "Starting bundled React desktop app", route);
  createRoot(root).render(<DashboardApp />);
} else {
  createRoot(root).render(
    <div className="empty-page">
      <h1>Velmora AI</h1>
      <p className="muted">This dashboard runs inside the Velmora AI desktop app.</p>
    </div>,
  );
}
