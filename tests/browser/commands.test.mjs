// Bundles written by the real executable: `lapwright demo` (with and without
// --public-preview) and `lapwright analyze` of the shared real recording.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, openPage, settle, screenshot, pinCentres } from "./lib/browser.mjs";
import { sharedFixture, sharedFixturesMissing } from "../common/shared_fixtures.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..", "..");
const build = process.env.LAPWRIGHT_BUILD_DIR || path.join(root, "build", "test");
const exe = path.join(build, "src", "cli", "lapwright");
const realKTB = sharedFixture("ktb/short-test-session.ktb");
const REAL_NAME = "Sam Verhoeven Kim";

let browser;
let work;
before(async () => {
  work = mkdtempSync(path.join(os.tmpdir(), "lapwright-browser-cmd-"));
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

// Runs the executable; its one summary line is returned.
function lapwright(...args) {
  return execFileSync(exe, args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
}

async function assertClean(p) {
  assert.deepEqual(p.problems, []);
  assert.deepEqual(await p.cspViolations(), []);
}

test("lapwright demo: the bundle opens with every moment and a scrubbed public view", async () => {
  const out = path.join(work, "demo");
  const line = lapwright("demo", "--out", out);
  const story = JSON.parse(readFileSync(path.join(out, "story.json"), "utf8"));
  const pub = JSON.parse(readFileSync(path.join(out, "public_story.json"), "utf8"));
  assert.equal(
    line,
    `Generated demo storyboard in ${out} (${story.moments.length} moments, ${story.corner_autopsies.length} corner autopsies, public_only=false)\n`
  );
  const names = (story.field_roster ?? []).map((r) => r.driver_name).filter(Boolean);

  const p = await openPage(browser, path.join(out, "index.html"));
  const { page } = p;
  try {
    await settle(page);
    assert.equal(await page.textContent("#track-title"), story.session.track_name);
    assert.equal(await page.locator(".moment-item").count(), story.moments.length);
    assert.equal((await pinCentres(page)).length, story.moments.length);
    await screenshot(page, "cmd-demo-private");
    await page.click("#tab-corners");
    await settle(page, 20);

    await page.click("#btn-public");
    await page.click("#tab-moments");
    await settle(page, 40);
    assert.equal(await page.locator(".moment-item").count(), pub.moments.length);
    assert.match(await page.textContent("#banner-text"), /^PUBLIC PREVIEW/);
    await screenshot(page, "cmd-demo-public");
    const shown = await page.evaluate(() => document.body.innerText);
    for (const name of names) assert.ok(!shown.includes(name), `public view shows ${name}`);
    await assertClean(p);
  } finally {
    await p.close();
  }
});

test("lapwright demo --public-preview: a public-only page with no private data", async () => {
  const out = path.join(work, "demo-public");
  const line = lapwright("demo", "--out", out, "--public-preview");
  assert.match(line, /public_only=true\)\n$/);
  const html = readFileSync(path.join(out, "index.html"), "utf8");
  assert.ok(!html.includes('id="story-data-private"'));
  const p = await openPage(browser, path.join(out, "index.html"));
  const { page } = p;
  try {
    await settle(page, 30);
    assert.equal((await page.evaluate(() => window.__lapwrightViewer.state())).mode, "public");
    assert.equal(await page.isDisabled("#btn-private"), true);
    await screenshot(page, "cmd-demo-public-only");
    await assertClean(p);
  } finally {
    await p.close();
  }
});

test("lapwright analyze of the real recording: the page explains a session without a race", { skip: realKTB ? false : sharedFixturesMissing }, async () => {
  const out = path.join(work, "real");
  const line = lapwright("analyze", "--ktb", realKTB, "--out", out, "--video-ui-hidden");
  const story = JSON.parse(readFileSync(path.join(out, "story.json"), "utf8"));
  assert.equal(
    line,
    `Analyzed ktb -> ${out} (${(story.moments ?? []).length} moments, ${(story.corner_autopsies ?? []).length} corner autopsies, pedals=true, public_exported=true)\n`
  );
  assert.ok(!readFileSync(path.join(out, "public_story.json"), "utf8").includes("Verhoeven"));

  const p = await openPage(browser, path.join(out, "index.html"));
  const { page } = p;
  try {
    await settle(page, 30);
    assert.equal(await page.textContent("#track-title"), "Red Bull Ring");
    assert.equal(await page.locator(".moment-item").count(), (story.moments ?? []).length);
    assert.match(await page.textContent(".section-label"), /^Detected Moments \(\d+\)$/);
    await screenshot(page, "cmd-real-private");
    await page.click("#tab-corners");
    await settle(page, 10);
    await page.click("#btn-public");
    await settle(page, 20);
    await screenshot(page, "cmd-real-public");
    const shown = await page.evaluate(() => document.body.innerText);
    assert.ok(!shown.includes(REAL_NAME), "public view shows the driver's name");
    await assertClean(p);
  } finally {
    await p.close();
  }
});
