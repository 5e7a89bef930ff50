// Viewer benchmark (not a test): opens the one-hour, 64-car race bundle in
// headless Chromium at 1280x720 and reports the time from navigation start
// to the first drawn frame, the frame rate and the script time per frame, in
// the overview, with a moment selected and during a ghost duel.
// Run after tests/browser/run.sh has written the bundles (or set
// LAPWRIGHT_BUNDLES):  node tests/browser/bench_viewer.mjs [runs]
import { launchBrowser, bundlePath } from "./lib/browser.mjs";

const runs = Number(process.argv[2] || 5);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Records when the first animation frame has finished drawing and how long
// each frame callback takes.
function instrument() {
  const raf = window.requestAnimationFrame.bind(window);
  window.__bench = { first: null, frames: 0, busy: 0 };
  window.requestAnimationFrame = (cb) =>
    raf((t) => {
      const start = performance.now();
      cb(t);
      const end = performance.now();
      const b = window.__bench;
      if (b.first === null) b.first = end;
      b.frames++;
      b.busy += end - start;
    });
}

async function measure(page, seconds) {
  const before = await page.evaluate(() => ({ ...window.__bench, at: performance.now() }));
  await page.waitForTimeout(seconds * 1000);
  const after = await page.evaluate(() => ({ ...window.__bench, at: performance.now() }));
  const frames = after.frames - before.frames;
  return { fps: (frames * 1000) / (after.at - before.at), msPerFrame: (after.busy - before.busy) / Math.max(1, frames) };
}

const browser = await launchBrowser();
const results = { first: [], overview: [], moment: [], duel: [] };
try {
  for (let i = 0; i < runs; i++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 720 }, deviceScaleFactor: 1 });
    const page = await context.newPage();
    await page.addInitScript(instrument);
    const p = { page };
    await page.goto(new URL(`file://${bundlePath("large")}`).href, { waitUntil: "load" });
    await page.waitForFunction(() => window.__bench.first !== null);
    results.first.push(await page.evaluate(() => window.__bench.first));
    await page.waitForTimeout(500);
    results.overview.push(await measure(p.page, 3));
    await page.locator(".moment-item").nth(2).click();
    results.moment.push(await measure(p.page, 3));
    await page.click("#tab-corners");
    await page.locator(".duel-btn").first().click();
    results.duel.push(await measure(p.page, 3));
    await context.close();
  }
} finally {
  await browser.close();
}
const line = (name, xs) =>
  `${name.padEnd(9)} fps ${median(xs.map((x) => x.fps)).toFixed(1).padStart(5)}   script ${median(xs.map((x) => x.msPerFrame)).toFixed(2)} ms/frame`;
console.log(`viewer benchmark: large bundle (64-car, one-hour race), 1280x720, ${runs} runs, medians`);
console.log(`first drawn frame ${median(results.first).toFixed(0)} ms after navigation start (runs: ${results.first.map((x) => x.toFixed(0)).join(", ")})`);
console.log(line("overview", results.overview));
console.log(line("moment", results.moment));
console.log(line("duel", results.duel));
