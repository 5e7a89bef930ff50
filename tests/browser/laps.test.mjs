// The Laps tab on bundles the program wrote: the table against laps.json,
// selecting laps with the mouse and the arrow keys, the cursor shared by the
// traces and the 3D track, the delta strip's colours on a scripted race, the
// CSV export, a page without lap data, the public bundle and narrow screens.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { launchBrowser, openPage, bundlePath, settle, screenshot } from "./lib/browser.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const lapsOf = (bundle) => JSON.parse(readFileSync(bundlePath(bundle, "laps.json"), "utf8"));

// The table's own format, written out independently: 1:52.347, under a minute 52.347.
function racerTime(t) {
  if (t === null || t === undefined) return "\u2014";
  const ms = Math.round(t * 1000);
  const m = Math.floor(ms / 60000), s = Math.floor((ms % 60000) / 1000), f = String(ms % 1000).padStart(3, "0");
  return m > 0 ? `${m}:${String(s).padStart(2, "0")}.${f}` : `${s}.${f}`;
}

async function openLaps(bundle, opts) {
  const p = await openPage(browser, bundlePath(bundle), opts);
  await settle(p.page, 30);
  await p.page.click("#tab-laps");
  await p.page.waitForSelector(".lap-table");
  return p;
}

async function assertClean(p) {
  assert.deepEqual(p.problems, [], "console errors, page errors or outside requests");
  assert.deepEqual(await p.cspViolations(), [], "content-security-policy violations");
}

const lapState = (page) => page.evaluate(() => window.__lapwrightViewer.laps());

// Moves the pointer over a chart at a fraction of its width.
async function hoverChart(page, selector, g) {
  const chart = page.locator(selector);
  await chart.scrollIntoViewIfNeeded();
  const box = await chart.boundingBox();
  await page.mouse.move(box.x + box.width * g, box.y + box.height / 2);
}

async function tableRows(page) {
  return page.$$eval(".lap-table tbody tr", (rows) =>
    rows.map((r) => ({ cells: [...r.cells].map((c) => c.textContent), cls: r.className }))
  );
}

function expectTable(rows, doc) {
  assert.equal(rows.length, doc.laps.length);
  doc.laps.forEach((lap, i) => {
    const cells = rows[i].cells;
    const best = lap.lap === doc.best_lap && lap.clean && !lap.partial;
    assert.match(cells[0], new RegExp(`^${lap.lap}${best ? "Best" : ""}(Ref)?$`), `lap ${i}`);
    assert.equal(cells[1], lap.partial ? "partial" : racerTime(lap.lap_time_s), `time of lap ${lap.lap}`);
    lap.sector_times_s.forEach((s, k) => assert.equal(cells[2 + k], racerTime(s), `S${k + 1} of lap ${lap.lap}`));
    const n = lap.sector_times_s.length;
    assert.equal(cells[2 + n], lap.position ? `P${lap.position}` : "\u2014");
    assert.equal(cells[3 + n], lap.pit ? "Pit" : "");
    assert.equal(cells[4 + n], lap.incidents > 0 ? `${lap.incidents}x` : "");
    assert.equal(cells[5 + n], lap.clean ? "\u2713" : "\u2717");
    assert.equal(rows[i].cls.includes("is-best"), best);
    assert.equal(rows[i].cls.includes("is-partial"), lap.partial);
  });
}

test("laps tab: the table is laps.json, laps are picked by click and arrow keys", async () => {
  const doc = lapsOf("laps");
  assert.equal(doc.best_lap, 5, "the scripted race's best lap");
  const p = await openLaps("laps");
  const { page } = p;
  try {
    expectTable(await tableRows(page), doc);
    assert.match(await page.textContent(".lap-table tbody tr.is-best"), /^5Best39\.842/);
    // The reference is the best lap; the lap first shown is a typical one.
    let st = await lapState(page);
    assert.equal(st.reference, 4);
    assert.notEqual(st.selected, st.reference);

    await page.locator(".lap-table tbody tr").nth(3).click();
    st = await lapState(page);
    assert.equal(st.selected, 3);
    assert.match(await page.textContent(".trace-sel-key"), /^L4 42\.\d{3}$/);
    assert.match(await page.textContent(".lap-table tbody tr.is-selected"), /^4/);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    assert.equal((await lapState(page)).selected, 5);
    for (let i = 0; i < 8; i++) await page.keyboard.press("ArrowUp");
    assert.equal((await lapState(page)).selected, 0, "the first lap stops the keys");
    await page.keyboard.press("ArrowRight");
    assert.equal((await lapState(page)).selected, 1);
    // A click on the place chart picks its lap too.
    await page.locator(".place-lap").nth(6).click();
    assert.equal((await lapState(page)).selected, 6);
    // Another reference from the picker.
    await page.selectOption("#lap-ref", "1");
    assert.equal((await lapState(page)).reference, 1);
    assert.match(await page.textContent(".lap-table tbody tr.is-ref"), /^2Ref/);
    await assertClean(p);
  } finally {
    await p.close();
  }
});

test("delta strip: lap 4 against the best lap gains in 10-20 % and loses in 40-50 %", async () => {
  const doc = lapsOf("laps");
  const p = await openLaps("laps");
  const { page } = p;
  try {
    await page.locator(".lap-table tbody tr").nth(3).click();
    const n = doc.samples - 1;
    const runs = await page.$$eval(".trace-delta path[data-from]", (paths) =>
      paths.map((q) => ({ cls: q.getAttribute("class"), from: Number(q.dataset.from), to: Number(q.dataset.to) }))
    );
    const covering = (a, b) => runs.filter((r) => r.from <= a * n && r.to >= b * n).map((r) => r.cls);
    assert.deepEqual(covering(0.11, 0.19), ["delta-gain"], "faster than the best lap in 10-20 %");
    assert.deepEqual(covering(0.41, 0.49), ["delta-lose"], "2.7 s lost in 40-50 %");
    assert.deepEqual(covering(0.71, 0.79), ["delta-lose"], "the best lap is faster in 70-80 %");
    assert.deepEqual(covering(0.52, 0.68), ["delta-even"], "even pace in between");
    // Read at the cursor: at 60 % the lap is down by what the slow zone lost
    // (201 m at 30 instead of 50 m/s) less what 10-20 % gained (56 m/s).
    await hoverChart(page, ".trace-delta svg", 0.6);
    const readout = await page.textContent(".trace-delta .trace-readout");
    const delta = Number(readout.replace("\u2212", "-").replace(/[^0-9.+-]/g, ""));
    const zone = doc.track_length_m / 10;
    const want = zone / 30 - zone / 50 - (zone / 50 - zone / 56);
    assert.ok(Math.abs(delta - want) < 0.02, `delta at 60 % is ${readout}, want ${want.toFixed(3)}`);
    const lap4 = doc.laps[3], best = doc.laps[4];
    const atLine = (lap4.lap_time_s - best.lap_time_s).toFixed(3);
    assert.equal(await page.textContent(".trace-note span"), `Delta at the line +${atLine} s`);
    await screenshot(page, "laps-delta");
    await assertClean(p);
  } finally {
    await p.close();
  }
});

test("cursor: a trace moves the track marker and every trace; the track moves the traces", async () => {
  const p = await openLaps("laps");
  const { page } = p;
  try {
    const cursors = () => page.$$eval(".trace-cursor", (ls) => ls.map((l) => Number(l.getAttribute("x1"))));
    await hoverChart(page, ".trace-speed_kph svg", 0.75);
    let st = await lapState(page);
    assert.ok(Math.abs(st.cursor - 0.75) < 0.01, `cursor at ${st.cursor}`);
    for (const x of await cursors()) assert.ok(Math.abs(x - 750) < 10, `a trace cursor at ${x}`);
    await settle(page, 3);
    st = await lapState(page);
    assert.ok(st.marker, "a marker on the track");
    const at75 = st.marker;
    assert.match(await page.textContent("#lap-cursor-at"), /^\d+ m · 75%$/);

    await hoverChart(page, ".trace-brake_pct svg", 0.2);
    await settle(page, 3);
    const at20 = (await lapState(page)).marker;
    assert.ok(Math.hypot(at20.x - at75.x, at20.y - at75.y) > 40, "the marker moved along the track");

    // Back on the canvas, over the place the marker had at 75 %.
    const canvas = await page.locator("#scene").boundingBox();
    await page.mouse.move(canvas.x + at75.x, canvas.y + at75.y);
    st = await lapState(page);
    assert.ok(Math.abs(st.cursor - 0.75) < 0.03, `track hover put the cursor at ${st.cursor}`);
    for (const x of await cursors()) assert.ok(Math.abs(x - st.cursor * 1000) < 1);
    await screenshot(page, "laps-cursor");
    await assertClean(p);
  } finally {
    await p.close();
  }
});

test("CSV export from file:// holds the table", async () => {
  const doc = lapsOf("laps");
  const p = await openLaps("laps");
  const { page } = p;
  try {
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#laps-csv")]);
    assert.equal(download.suggestedFilename(), "laps.csv");
    const csv = readFileSync(await download.path(), "utf8");
    const lines = csv.split("\r\n");
    assert.equal(lines.pop(), "", "ends with a line break");
    assert.equal(lines[0], "Lap,Lap Time,S1,S2,S3,Position,Pit,Incidents,Clean,Partial,Best");
    assert.equal(lines.length, doc.laps.length + 1);
    doc.laps.forEach((lap, i) => {
      const want = [
        lap.lap,
        lap.lap_time_s === null ? "" : racerTime(lap.lap_time_s),
        ...lap.sector_times_s.map((s) => (s === null ? "" : racerTime(s))),
        lap.position ?? "",
        lap.pit ? "yes" : "no",
        lap.incidents,
        lap.clean ? "yes" : "no",
        lap.partial ? "yes" : "no",
        lap.lap === doc.best_lap ? "yes" : "no",
      ].join(",");
      assert.equal(lines[i + 1], want);
    });
    await assertClean(p);
  } finally {
    await p.close();
  }
});

test("a page without lap data has no Laps tab and no error; the public bundle has the same laps", async () => {
  for (const bundle of ["rich", "public"]) {
    const p = await openPage(browser, bundlePath(bundle));
    try {
      await settle(p.page, 20);
      assert.equal(await p.page.isVisible("#tab-laps"), false, `${bundle}: no Laps tab`);
      assert.equal(await p.page.evaluate(() => window.__lapwrightViewer.laps()), null);
      await p.page.keyboard.press("ArrowDown");
      await assertClean(p);
    } finally {
      await p.close();
    }
  }

  const doc = lapsOf("laps-public");
  assert.deepEqual(doc, lapsOf("laps"), "the public bundle carries the same lap document");
  const p = await openLaps("laps-public");
  const { page } = p;
  try {
    assert.match(await page.textContent("#banner-text"), /^PUBLIC PREVIEW/);
    expectTable(await tableRows(page), doc);
    await page.locator(".lap-table tbody tr").nth(3).click();
    assert.ok((await page.locator(".trace-delta .delta-lose").count()) > 0);
    const shown = await page.evaluate(() => document.documentElement.outerHTML);
    assert.ok(!shown.includes("Lap Tester"), "the public page names the driver");
    assert.ok(!shown.includes("4711001"), "the public page holds the member id");
    await screenshot(page, "laps-public");
    await assertClean(p);
  } finally {
    await p.close();
  }
});

test("analyzed race: the table matches laps.json in both views", async () => {
  const doc = lapsOf("analyzed");
  const p = await openLaps("analyzed");
  const { page } = p;
  try {
    expectTable(await tableRows(page), doc);
    await page.click("#btn-public");
    await page.waitForSelector(".lap-table");
    expectTable(await tableRows(page), doc);
    await screenshot(page, "laps-analyzed");
    await assertClean(p);
  } finally {
    await p.close();
  }
});

test("narrow screen: at 390 px the tab's parts stack and nothing sticks out", async () => {
  const p = await openLaps("laps", { width: 390, height: 844 });
  const { page } = p;
  try {
    const overflow = await page.evaluate(() => {
      const width = document.documentElement.clientWidth;
      const out = [];
      for (const node of document.querySelectorAll("#dock-body *, .topbar *, .tabs *")) {
        const r = node.getBoundingClientRect();
        if (r.width > 0 && (r.right > width + 0.5 || r.left < -0.5)) out.push(`${node.tagName}.${node.className}`);
      }
      const wrap = document.querySelector(".lap-table-wrap");
      if (wrap.scrollWidth > wrap.clientWidth + 1) out.push("lap table wider than its box");
      return out;
    });
    assert.deepEqual(overflow, []);
    // The charts sit one under the other at full width.
    const boxes = await page.$$eval(".trace-svg", (ss) => ss.map((s) => s.getBoundingClientRect().toJSON()));
    assert.ok(boxes.length >= 4);
    for (let i = 1; i < boxes.length; i++) {
      assert.ok(boxes[i].top >= boxes[i - 1].bottom, "stacked");
      assert.ok(Math.abs(boxes[i].width - boxes[0].width) < 1);
    }
    await hoverChart(page, ".trace-speed_kph svg", 0.5);
    assert.ok(Math.abs((await lapState(page)).cursor - 0.5) < 0.02);
    await screenshot(page, "laps-narrow");
    await assertClean(p);
  } finally {
    await p.close();
  }
});
