// Which of its three surfaces a page of "index.html" shows, from its `surface` query parameter.

export type Surface = "widget" | "side-tab-button" | "side-tab-popover";

export function surfaceFromQuery(search: string): Surface {
  const value = new URLSearchParams(search).get("surface");
  return value === "side-tab-button" || value === "side-tab-popover" ? value : "widget";
}
