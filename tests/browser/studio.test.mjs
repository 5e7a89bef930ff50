// The studio page against the real lapwright studio: launch link, demo,
// upload of the real recording, previews, export and the update buttons
// against a loopback update service, as a user sees them in Chromium.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { existsSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, screenshot } from "./lib/browser.mjs";
import { startStudio, underWine, windowsPath } from "./lib/studio.mjs";
import { sharedFixture, sharedFixturesMissing } from "../common/shared_fixtures.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
// The real recording; without the shared folder the upload steps are left out.
const recording = sharedFixture("ktb/short-test-session.ktb");

// A stand-in update service: a newer version, and a manifest no release key signed.
function startUpdateService() {
  const server = http.createServer((req, res) => {
    if (req.url === "/api/version") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ latest_version: "0.2.0", min_client_version: "0.1.0", download_url: "https://example.test/dl", manifest_url: "x" }));
    } else if (req.url === "/downloads/manifest.json") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end('{"manifest":{"version":"0.2.0","files":{"lapwright-windows-amd64.exe":{"sha256":"00","size":1}}},"signature":"' + "ab".repeat(64) + '"}');
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function statusOf(page) {
  return page.evaluate(() => {
    const el = document.getElementById("status-bar");
    return { text: el.textContent, cls: el.className, hidden: el.classList.contains("hidden") };
  });
}

async function waitStatus(page, pattern) {
  await page.waitForFunction(
    (src) => new RegExp(src).test(document.getElementById("status-bar").textContent),
    pattern.source,
    { timeout: 30000 }
  );
  return statusOf(page);
}

test("studio: every action of the page against the real server", async (t) => {
  const updates = await startUpdateService();
  const workerURL = `http://127.0.0.1:${updates.address().port}`;
  const studio = await startStudio(["--worker-url", workerURL, "--out", "exports"]);
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(`pageerror: ${err.message}`));
  page.on("console", (msg) => {
    // Chromium logs every non-2xx fetch; the refusals below are expected.
    if (msg.type() === "error" && !/Failed to load resource/.test(msg.text())) problems.push(`console: ${msg.text()}`);
  });
  page.on("request", (req) => {
    if (!req.url().startsWith(studio.origin + "/")) problems.push(`request: ${req.url()}`);
  });
  await context.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  try {
    // The launch link trades its token for the session cookie and lands on "/".
    const response = await page.goto(studio.launchURL, { waitUntil: "load" });
    assert.equal(response.status(), 200);
    assert.equal(page.url(), studio.origin + "/");
    const cookies = await context.cookies();
    assert.equal(cookies.length, 1);
    assert.deepEqual([cookies[0].name, cookies[0].httpOnly, cookies[0].sameSite], ["lapwright_session", true, "Strict"]);
    assert.equal(await page.title(), "Norvane Lapwright Studio");
    assert.equal(await page.textContent("#version-pill"), "v0.1.1");
    assert.equal(await page.textContent("#update-pill"), "Update: unchecked");
    assert.equal(await page.textContent("#story-summary"), "No story loaded yet. Launch the Watkins Glen demo or analyze a telemetry file.");
    for (const id of ["btn-preview-private", "btn-preview-public", "btn-export"]) assert.equal(await page.isDisabled(`#${id}`), true, id);
    assert.equal(await page.isVisible("#btn-apply-update"), false);
    assert.equal(await page.isVisible("#status-bar"), false);
    assert.equal(await page.isVisible("#frame-wrap"), false);
    await screenshot(page, "studio-start");

    // Nothing chosen: a warning, no request.
    await page.click("#btn-analyze");
    let s = await statusOf(page);
    assert.deepEqual([s.text, s.cls], ["Choose a .ktb / .json file or enter a local file path.", "status-bar warn"]);

    // Demo.
    await page.click("#btn-launch-demo");
    s = await waitStatus(page, /Watkins Glen demo ready/);
    assert.equal(s.cls, "status-bar ok");
    assert.match(s.text, /^Watkins Glen demo ready \(\d+ moments, \d+ corner autopsies\)\.$/);
    assert.match(await page.textContent("#story-summary"), /^Watkins Glen International.* · .+ · 22 laps · \d+ moments · \d+ corner autopsies · source: demo \(ktb\)$/);
    assert.equal(await page.textContent("#public-warning"), "Scrubbed public preview ready (Focal Driver #N / Car #N, IDs & emails dropped).");
    for (const id of ["btn-preview-private", "btn-preview-public", "btn-export"]) assert.equal(await page.isDisabled(`#${id}`), false, id);
    assert.match(await page.getAttribute("#preview-frame", "src"), /^\/preview\/private\?t=\d+$/);
    assert.equal(await page.getAttribute("#link-open-tab", "href"), "/preview/private");
    assert.equal(await page.isVisible("#link-open-tab"), true);
    const frame = page.frameLocator("#preview-frame");
    await frame.locator(".moment-item").first().waitFor({ timeout: 20000 });
    await page.waitForTimeout(800);
    await page.locator("#frame-wrap").scrollIntoViewIfNeeded();
    await screenshot(page, "studio-demo-private");

    // Public preview, then private again: each load is fresh.
    const before = await page.getAttribute("#preview-frame", "src");
    await page.click("#btn-preview-public");
    assert.match(await page.getAttribute("#preview-frame", "src"), /^\/preview\/public\?t=\d+$/);
    assert.equal(await page.getAttribute("#btn-preview-public", "class"), "btn active");
    await frame.locator(".moment-item").first().waitFor({ timeout: 20000 });
    await page.waitForTimeout(800);
    // The public preview names nobody: the private story's roster is not in it.
    const privateNames = await page.evaluate(async () => {
      const html = await (await fetch("/preview/private")).text();
      const m = html.match(/<script id="story-data-private" type="application\/json">([^<]*)<\/script>/);
      return (JSON.parse(m[1]).field_roster || []).map((r) => r.driver_name).filter(Boolean);
    });
    assert.ok(privateNames.length > 0);
    const shown = await frame.locator("body").innerText();
    for (const name of privateNames) assert.ok(!shown.includes(name), `public preview shows ${name}`);
    await page.locator("#frame-wrap").scrollIntoViewIfNeeded();
    await screenshot(page, "studio-demo-public");
    await page.waitForTimeout(5);
    await page.click("#btn-preview-private");
    assert.notEqual(await page.getAttribute("#preview-frame", "src"), before);

    // Upload of the real recording, no public permission: the public view is blocked.
    if (recording) {
      await page.click("#btn-preview-public");
      await page.setInputFiles("#file-input", recording);
      await page.fill("#file-path", "/this/path/is/ignored.ktb");
      await page.click("#btn-analyze");
      s = await waitStatus(page, /^Analyzed |^Analyze failed/);
      assert.deepEqual([s.text.replace(/\d+ moments/, "N moments"), s.cls], ["Analyzed ktb (N moments).", "status-bar ok"]);
      assert.match(await page.textContent("#story-summary"), /^Red Bull Ring · Mercedes-AMG W13 E Performance · \d+ laps · \d+ moments · \d+ corner autopsies · source: ktb$/);
      assert.equal(await page.textContent("#public-warning"),
        "Public preview blocked: cannot build public story without video_ui_hidden=true (HUD driver names may be burned into video)");
      assert.equal(await page.isDisabled("#btn-preview-public"), true);
      assert.match(await page.getAttribute("#preview-frame", "src"), /^\/preview\/private\?t=\d+$/);
      await frame.locator("#track-title").waitFor({ timeout: 20000 });
      await page.waitForTimeout(800);
      await page.locator("#frame-wrap").scrollIntoViewIfNeeded();
      await screenshot(page, "studio-upload-private");
      assert.deepEqual(readdirSync(studio.dir).filter((n) => n.startsWith("lapwright-upload-")), []);

      // The same recording with the HUD declared hidden: a public story too.
      await page.check("#video-ui-hidden");
      await page.click("#btn-analyze");
      await page.waitForFunction(() => !document.getElementById("btn-preview-public").disabled, null, { timeout: 30000 });
      assert.equal(await page.textContent("#public-warning"), "Scrubbed public preview ready (Focal Driver #N / Car #N, IDs & emails dropped).");
    } else {
      t.diagnostic(`upload steps skipped: ${sharedFixturesMissing}`);
    }
    const loaded = recording ? /^Red Bull Ring/ : /^Watkins Glen/;

    // A path that is not there: the server's reason, in red; the story stays.
    await page.setInputFiles("#file-input", []);
    await page.fill("#file-path", "  /nonexistent/session.ktb ");
    await page.click("#btn-analyze");
    s = await waitStatus(page, /^Analyze failed/);
    assert.deepEqual([s.text, s.cls], ["Analyze failed: file_path does not exist or is a directory", "status-bar err"]);
    assert.match(await page.textContent("#story-summary"), loaded);

    // Export, then a refused folder name.
    await page.fill("#export-subdir", " e2e-bundle ");
    await page.click("#btn-export");
    s = await waitStatus(page, /^Export/);
    const outDir = path.join(studio.dir, "exports", "e2e-bundle");
    const exported = underWine ? windowsPath(outDir) : outDir;
    assert.deepEqual([s.text, s.cls], [`Exported bundle to ${exported} (index.html, story.json, public_story.json).`, "status-bar ok"]);
    assert.ok(existsSync(path.join(outDir, "index.html")));
    await page.fill("#export-subdir", "../outside");
    await page.click("#btn-export");
    s = await waitStatus(page, /^Export failed/);
    assert.deepEqual([s.text, s.cls], ["Export failed: invalid export folder name (use letters, digits, '.', '_', '-')", "status-bar err"]);
    assert.equal(await page.isDisabled("#btn-export"), false);
    await screenshot(page, "studio-export");

    // Updates: a newer release, an install the signature check refuses, then the service gone.
    await page.click("#btn-check-update");
    s = await waitStatus(page, /New version|Update check/);
    assert.deepEqual([s.text, s.cls], ["New version v0.2.0 is available (current v0.1.1).", "status-bar warn"]);
    assert.equal(await page.textContent("#update-pill"), "Update available: v0.2.0");
    assert.equal(await page.getAttribute("#update-pill", "class"), "pill warn");
    assert.equal(await page.isVisible("#btn-apply-update"), true);
    await screenshot(page, "studio-update-available");
    await page.click("#btn-apply-update");
    s = await waitStatus(page, /^Update failed/);
    assert.deepEqual([s.text, s.cls], ["Update failed: manifest Ed25519 signature verification failed", "status-bar err"]);
    assert.equal(await page.isDisabled("#btn-apply-update"), false);

    await new Promise((resolve) => updates.close(resolve));
    await page.click("#btn-check-update");
    s = await waitStatus(page, /^Update check failed/);
    assert.equal(s.cls, "status-bar warn");
    assert.match(s.text, /^Update check failed: fetch version info: /);
    assert.equal(await page.textContent("#update-pill"), "Update: offline");
    assert.equal(await page.isVisible("#btn-apply-update"), false);
    await screenshot(page, "studio-update-offline");

    assert.deepEqual(problems, []);
    assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
    const ended = await studio.stop("SIGTERM");
    assert.equal(ended.code, 0, ended.stderr);
    // Under Wine the stop is Ctrl-C, the one console event it can raise.
    assert.match(ended.stdout, underWine ? /Shutting down \(interrupt\)\.\.\.\n$/ : /Shutting down \(terminated\)\.\.\.\n$/);
  } finally {
    await context.close();
    updates.close();
    studio.cleanup();
  }
});

test("studio: another page in the same browser gets nothing", async () => {
  const studio = await startStudio();
  const context = await browser.newContext();
  const page = await context.newPage();
  try {
    await page.goto(studio.launchURL);
    // The link is spent: someone else who saw it (another local user, here
    // another browser profile) gets nothing from it.
    const stranger = await browser.newContext();
    const refused = await (await stranger.newPage()).goto(studio.launchURL);
    assert.equal(refused.status(), 403);
    assert.deepEqual(await refused.json(), { error: "launch link already used (restart lapwright studio for a new one)" });
    assert.deepEqual(await stranger.cookies(), []);
    await stranger.close();
    // The user's own browser keeps its session: a reload, and the link itself.
    assert.equal((await page.reload()).status(), 200);
    assert.equal((await page.goto(studio.launchURL)).status(), 200);
    assert.equal(page.url(), studio.origin + "/");

    // Cookie tossing: a page on another port of 127.0.0.1 sets a cookie of
    // the studio's name with a longer path, which the browser sends first.
    const tosser = http.createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end("<!doctype html><title>tosser</title><script>document.cookie = 'lapwright_session=x; path=/api'; window.done = true;</script>");
    });
    await new Promise((resolve) => tosser.listen(0, "127.0.0.1", resolve));
    const tossing = await context.newPage();
    await tossing.goto(`http://127.0.0.1:${tosser.address().port}/`);
    await tossing.waitForFunction(() => window.done === true);
    tosser.close();
    await tossing.close();
    const jar = (await context.cookies(studio.origin + "/api/status")).filter((c) => c.name === "lapwright_session");
    assert.equal(jar.length, 2);
    assert.equal(await page.evaluate(async () => (await fetch("/api/status")).status), 200);

    // A foreign page in the same browser, with the studio's cookie in the jar.
    const evil = http.createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end("<!doctype html><title>evil</title><script>window.results = [];" +
        `fetch(${JSON.stringify(studio.origin + "/api/demo")}, {method: "POST", mode: "no-cors", credentials: "include", body: "{}"})` +
        ".then(() => results.push('sent'), (e) => results.push('blocked'));</script>");
    });
    await new Promise((resolve) => evil.listen(0, "127.0.0.1", resolve));
    const other = await context.newPage();
    await other.goto(`http://localhost:${evil.address().port}/`);
    await other.waitForFunction(() => window.results.length === 1);
    evil.close();
    // The cross-site POST came without the CSRF header (and with a foreign
    // Origin), so no story was loaded.
    const status = await page.evaluate(async () => (await fetch("/api/status")).json());
    assert.equal(status.has_private, false);
    const ended = await studio.stop("SIGINT");
    assert.equal(ended.code, 0, ended.stderr);
  } finally {
    await context.close();
    studio.cleanup();
  }
});
