// Viewer benchmark (not a test): opens the one-hour, 64-car race bundle in
// headless Chromium at 1280x720 and reports the time from navigation start
// to the first drawn frame, the frame rate and the script time per frame, in
// the overview, with a moment selected, during a ghost duel, and on the Laps
// tab with the trace panel open (the lap document of a one-hour race): the
// time from the tab's click to its first drawn frame, and the frame rate while
// the cursor sweeps along the traces (one pointer move per display frame).
// Run after tests/browser/run.sh has written the bundles (or set
// LAPWRIGHT_BUNDLES):  node tests/browser/bench_viewer.mjs [runs]
import { launchBrowser, bundlePath } from "./lib/browser.mjs";

const runs = Number(process.argv[2] || 5);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Records when the first animation frame has finished drawing and how long
// each frame callback takes.
function instrument() {
  const raf = window.requestAnimationFrame.bind(window);
  // `raf` stays reachable so the benchmark's own per-frame work (the cursor
  // sweep) is not counted as the page's frames.
  window.__bench = { first: null, frames: 0, busy: 0, raf };
  window.requestAnimationFrame = (cb) =>
    raf((t) => {
      const start = performance.now();
      cb(t);
      const end = performance.now();
      const b = window.__bench;
      if (b.first === null) b.first = end;
      b.lastEnd = end;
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
const results = { first: [], overview: [], moment: [], duel: [], lapsOpen: [], lapsIdle: [], lapsCursor: [] };

// Sweeps the pointer across the speed trace, one move per animation frame,
// and measures while it does.
async function sweep(page, seconds) {
  const box = await page.locator(".trace-speed_kph svg").boundingBox();
  const moving = page.evaluate(
    ([x0, w, y, ms]) =>
      new Promise((done) => {
        const target = document.querySelector(".trace-speed_kph svg");
        const end = performance.now() + ms;
        const step = (t) => {
          const g = ((t / 4000) % 1) * 0.98 + 0.01;
          target.dispatchEvent(new PointerEvent("pointermove", { clientX: x0 + g * w, clientY: y, bubbles: true }));
          if (t < end) window.__bench.raf(step);
          else done();
        };
        window.__bench.raf(step);
      }),
    [box.x, box.width, box.y + box.height / 2, seconds * 1000 + 300]
  );
  const m = await measure(page, seconds);
  await moving;
  return m;
}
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
    // The Laps tab: from the click to the frame drawn after the panel is built.
    const before = await page.evaluate(() => window.__bench.frames);
    const clicked = await page.evaluate(() => performance.now());
    await page.click("#tab-laps");
    await page.waitForFunction((n) => window.__bench.frames > n + 1, before);
    const opened = await page.evaluate(() => window.__bench.lastEnd);
    results.lapsOpen.push(opened - clicked);
    await page.waitForTimeout(300);
    results.lapsIdle.push(await measure(p.page, 3));
    results.lapsCursor.push(await sweep(page, 3));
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
console.log(`laps tab  opened, first frame drawn ${median(results.lapsOpen).toFixed(0)} ms after the click (runs: ${results.lapsOpen.map((x) => x.toFixed(0)).join(", ")})`);
console.log(line("laps", results.lapsIdle));
console.log(line("cursor", results.lapsCursor));
