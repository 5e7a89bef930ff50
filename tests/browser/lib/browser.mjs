// Shared setup for the browser tests: Debian's chromium driven by
// playwright-core, bundles opened from file://, and every console error,
// page error and content-security-policy violation collected per page.
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const artifactsDir = process.env.LAPWRIGHT_ARTIFACTS || path.join(here, "..", "artifacts");
export const bundlesDir = process.env.LAPWRIGHT_BUNDLES || path.join(artifactsDir, "bundles");

function chromiumPath() {
  if (process.env.LAPWRIGHT_CHROMIUM) return process.env.LAPWRIGHT_CHROMIUM;
  try {
    return execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
  } catch {
    throw new Error("chromium is not on PATH; the browser tests cannot run without it");
  }
}

export async function launchBrowser() {
  const args = [
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args });
}

export function bundlePath(name, file = "index.html") {
  const p = path.join(bundlesDir, name, file);
  if (!existsSync(p)) throw new Error(`${p} is missing; tests/browser/run.sh writes the bundles`);
  return p;
}

// Opens a page (a file path, or a URL such as the studio's loopback address)
// and records what went wrong in it. Requests to anything but local files and
// the page's own origin (plus `allowedOrigins`) count as problems: a bundle
// must not reach out.
export async function openPage(browser, fileOrUrl, { width = 1280, height = 720, allowedOrigins = [] } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const problems = [];
  const url = fileOrUrl.includes("://") ? fileOrUrl : pathToFileURL(fileOrUrl).href;
  const own = new URL(url).protocol.startsWith("http") ? [new URL(url).origin] : [];
  const allowed = new Set([...own, ...allowedOrigins]);
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push(`console: ${msg.text()}`);
  });
  page.on("pageerror", (err) => problems.push(`pageerror: ${err.message}`));
  // Requests that leave the machine would mean the page is not self-contained.
  page.on("request", (req) => {
    const target = req.url();
    if (/^(file|data|blob):/.test(target)) return;
    if (!allowed.has(new URL(target).origin)) problems.push(`request: ${target}`);
  });
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  await page.goto(url, { waitUntil: "load" });
  return {
    page,
    context,
    problems,
    async cspViolations() {
      return page.evaluate(() => window.__cspViolations);
    },
    async close() {
      await context.close();
    },
  };
}

// Waits until the camera has flown to its goal (it closes 8 % of the gap per
// frame) so that pins sit where they will stay.
export async function settle(page, frames = 90) {
  await page.waitForFunction(() => window.__lapwrightViewer !== undefined);
  const start = await page.evaluate(() => window.__lapwrightViewer.state().frames);
  await page.waitForFunction((n) => window.__lapwrightViewer.state().frames >= n, start + frames, { timeout: 15000 });
}

export async function screenshot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

// Canvas pixels close to a colour, counted over the whole scene.
export async function countColour(page, hex, tolerance = 28) {
  return page.evaluate(
    ([hex, tol]) => {
      const canvas = document.getElementById("scene");
      const ctx = canvas.getContext("2d");
      const { data } = ctx.getImageData(0, 0, canvas.width, canvas.height);
      const r = parseInt(hex.slice(1, 3), 16), g = parseInt(hex.slice(3, 5), 16), b = parseInt(hex.slice(5, 7), 16);
      let n = 0;
      for (let i = 0; i < data.length; i += 4) {
        if (Math.abs(data[i] - r) <= tol && Math.abs(data[i + 1] - g) <= tol && Math.abs(data[i + 2] - b) <= tol) n++;
      }
      return n;
    },
    [hex, tolerance]
  );
}

export async function pinCentres(page) {
  const box = await page.locator("#scene").boundingBox();
  const pins = await page.evaluate(() => window.__lapwrightViewer.pins());
  return pins.map((p) => ({ ...p, x: box.x + p.x, y: box.y + p.y }));
}
