// Entry of "index.html": renders the widget, the side-tab button or the side-tab popover into <main id="app">.
import { createRoot } from "react-dom/client";
import { installErrorReporting } from "../shared/logging";
import "../styles/base.css";
import "../styles/widget.css";
import { SideTabButton } from "./SideTabButton";
import { surfaceFromQuery } from "./surface";
import { WidgetApp } from "./WidgetApp";

const root = document.getElementById("app");
if (!root) throw new Error("App root is missing");

const surface = surfaceFromQuery(window.location.search);
document.documentElement.dataset.surface = surface;
installErrorReporting(`kossam.${surface}`);

createRoot(root).render(surface === "side-tab-button" ? <SideTabButton /> : <WidgetApp surface={surface} />);
