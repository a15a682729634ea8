// Builds the three entry pages into dist/: the widget at "/index.html", the self-contained
// "/dashboard.html" (script and styles inlined) and the dashboard app under "/react-app/".
import { build } from "vite";
import { fileURLToPath } from "node:url";
import path from "node:path";

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.resolve(here, process.env.VELMORA_FRONTEND_OUT_DIR || "dist");

const shared = {
  configFile: false,
  logLevel: "warn",
  esbuild: { jsx: "automatic" },
};

// Moves the emitted script and stylesheet of an HTML page into the page itself, so the page
// needs no other file.
function inlineIntoHtml() {
  return {
    name: "velmora-inline-page",
    enforce: "post",
    generateBundle(_options, bundle) {
      const html = Object.values(bundle).filter((item) => item.type === "asset" && item.fileName.endsWith(".html"));
      for (const page of html) {
        let text = String(page.source);
        for (const [fileName, item] of Object.entries(bundle)) {
          if (item.type === "chunk" && item.isEntry) {
            const tag = new RegExp(`<script type="module" crossorigin src="/${escape(fileName)}"></script>`);
            const code = item.code.replace(/<\/script/gi, "<\\/script");
            text = text.replace(tag, () => `<script type="module">${code}</script>`);
            delete bundle[fileName];
          } else if (item.type === "asset" && fileName.endsWith(".css")) {
            const tag = new RegExp(`<link rel="stylesheet" crossorigin href="/${escape(fileName)}">`);
            const css = String(item.source).replace(/<\/style/gi, "<\\/style");
            text = text.replace(tag, () => `<style>${css}</style>`);
            delete bundle[fileName];
          }
        }
        page.source = text;
      }
    },
  };
}

function escape(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// Widget, side-tab button and popover: one page, the surface picked by the query.
await build({
  ...shared,
  root: here,
  base: "/",
  publicDir: path.resolve(here, "public"),
  build: {
    outDir,
    emptyOutDir: true,
    rollupOptions: { input: { index: path.resolve(here, "index.html") } },
  },
});

// The self-contained dashboard page.
await build({
  ...shared,
  root: here,
  base: "/",
  publicDir: false,
  plugins: [inlineIntoHtml()],
  build: {
    outDir,
    emptyOutDir: false,
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: {
      input: { dashboard: path.resolve(here, "dashboard.html") },
      output: { inlineDynamicImports: true },
    },
  },
});

// The dashboard app, served below "/react-app/".
await build({
  ...shared,
  root: path.resolve(here, "react-app"),
  base: "/react-app/",
  publicDir: path.resolve(here, "react-app/public"),
  build: {
    outDir: path.join(outDir, "react-app"),
    emptyOutDir: false,
    assetsDir: "static",
    rollupOptions: {
      input: { main: path.resolve(here, "react-app/index.html") },
      output: {
        entryFileNames: "static/js/[name].[hash].js",
        chunkFileNames: "static/js/[name].[hash].chunk.js",
        assetFileNames: "static/[ext]/[name].[hash][extname]",
      },
    },
  },
});
