// The storyboard viewer as a racer meets it: bundles written by the program,
// opened from disk in headless Chromium under the page's own policy.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  launchBrowser,
  openPage,
  bundlePath,
  settle,
  screenshot,
  countColour,
  pinCentres,
} from "./lib/browser.mjs";

const PRIVATE_NAMES = ["Sam Verhoeven", "Lena Brandt", "Marco Ruiz", "Aiko Tanaka", "sam.verhoeven@example.com", "71234567"];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function open(name, opts) {
  const p = await openPage(browser, bundlePath(name), opts);
  await settle(p.page);
  return p;
}

async function assertClean(p) {
  assert.deepEqual(p.problems, [], "console errors, page errors or outside requests");
  assert.deepEqual(await p.cspViolations(), [], "content-security-policy violations");
}

const texts = (page, selector) => page.locator(selector).allTextContents();
const metrics = async (page) => {
  const labels = await texts(page, ".moment-detail .metric-label");
  const values = await texts(page, ".moment-detail .metric-value");
  return Object.fromEntries(labels.map((l, i) => [l, values[i]]));
};

test("rich bundle: moments in the list, pins and timeline; inspector numbers", async () => {
  const p = await open("rich");
  const { page } = p;
  try {
    await screenshot(page, "rich-private-overview");
    assert.equal(await page.textContent("#track-title"), "Red Bull Ring");
    assert.equal(await page.textContent("#session-meta"), "Subsession #71234567 \u00b7 38 Laps");
    assert.equal(await page.textContent("#pos-pill"), "P9 \u2192 P3");
    assert.equal(await page.textContent("#arch-pill"), "The Comeback");
    assert.match(await page.textContent("#banner-text"), /^PRIVATE VIEW/);
    assert.deepEqual(await texts(page, ".banner-check"), [
      "\u2713 Self: Sam Verhoeven (#64)",
      "\u2713 Pedal Channels: .ktb (Full)",
    ]);

    assert.equal(await page.textContent(".section-label"), "Detected Moments (9)");
    assert.deepEqual(await texts(page, ".moment-kind"), [
      "Overtake", "Battle", "Mistake", "Incident", "Save of Race", "Best Lap", "Purple Pace", "Strategy", "Overtake",
    ]);
    assert.deepEqual((await texts(page, ".moment-where")).slice(0, 3), ["L3 \u00b7 13%", "L7 \u00b7 45%", "L11 \u00b7 60%"]);
    // Tokens become labels; a rival without an actor entry stays a token.
    assert.equal((await texts(page, ".moment-title"))[8], "Sam Verhoeven (#64) passes {{RIVAL_9}} for the podium");

    // One pin and one timeline marker per moment.
    const pins = await pinCentres(page);
    assert.equal(pins.length, 9);
    assert.equal(await page.locator("#tension-svg .tl-marker").count(), 9);
    assert.equal(await page.locator("#tension-svg .tl-pip").count(), 4);
    assert.equal(await page.textContent("#tension-meta"), "38 laps \u00b7 Click any marker to fly 3D camera");

    // First moment's inspector, as set at start.
    assert.equal(await page.textContent("#hud-title"), "Overtake \u00b7 Lap 3");
    assert.deepEqual(await metrics(page), {
      Speed: "242 km/h", Brake: "89%", Throttle: "0%", Steering: "-12.3\u00b0", Gap: "0.21 s", "Min Gap": "1.8 m",
    });
    assert.deepEqual(await texts(page, ".moment-detail h3 .chip"), ["Sam Verhoeven (#64)", "Lena Brandt (#12)"]);

    // Select by list: the incident moment.
    await page.locator(".moment-item").nth(3).click();
    assert.equal(await page.textContent("#hud-title"), "Incident \u00b7 Lap 14");
    assert.deepEqual(await metrics(page), { Speed: "155 km/h", "Min Gap": "0.3 m", Incidents: "+4x" });
    assert.equal(await page.locator(".moment-item.is-active").count(), 1);
    assert.equal(await page.locator(".moment-item").nth(3).getAttribute("class"), "moment-item is-active");

    // Select by pin: hover shows the tooltip, a click selects.
    await settle(page, 100);
    const pin = (await pinCentres(page)).find((q) => q.index === 6);
    await page.mouse.move(pin.x, pin.y);
    await page.waitForSelector("#tooltip:not([hidden])");
    assert.equal(await page.textContent("#tooltip"), "Purple Pace \u00b7 L27: Purple sector two");
    await page.mouse.down();
    await page.mouse.up();
    assert.equal(await page.textContent("#hud-title"), "Purple Pace \u00b7 Lap 27");
    assert.deepEqual(await metrics(page), { Speed: "237 km/h", "Pace Delta": "-0.40 s" });
    await settle(page, 100);
    await screenshot(page, "rich-private-moment");

    // Select by timeline marker.
    await page.locator("#tension-svg .tl-marker").nth(7).dispatchEvent("click");
    assert.equal(await page.textContent("#hud-title"), "Strategy \u00b7 Lap 31");
    assert.equal((await page.evaluate(() => window.__lapwrightViewer.state())).moment, 7);
    await assertClean(p);
  } finally {
    await p.close();
  }
});

test("rich bundle: clips pass the page's link rule only when safe", async () => {
  const p = await open("rich");
  const { page } = p;
  try {
    // Of 20 links only a relative path in the bundle and absolute https pass.
    assert.deepEqual(await texts(page, ".clip-angle"), ["Chase", "Cockpit", "Pit Cam"]);
    const video = page.locator("video.clip-video");
    assert.equal(await video.count(), 1);
    assert.match(await video.evaluate((v) => v.src), /\/rich\/clips\/mom_01_chase\.mp4$/);
    assert.deepEqual(await video.evaluate((v) => [v.controls, v.muted, v.loop, v.preload]), [true, true, true, "metadata"]);

    // Another moment with an unnamed clip gets a numbered angle.
    await page.locator(".moment-item").nth(3).click();
    assert.deepEqual(await texts(page, ".clip-angle"), ["Angle 1", "Cockpit"]);
    await page.locator(".clip-angle").nth(1).click();
    assert.equal(await page.getAttribute(".clip-angle >> nth=1", "class"), "clip-angle is-active");
    assert.match(await page.locator("video.clip-video").evaluate((v) => v.src), /\/rich\/clips\/mom_04_cockpit\.mp4$/);
    // A moment without clips explains why.
    await page.locator(".moment-item").nth(1).click();
    assert.equal(await page.locator("video").count(), 0);
    assert.match(await page.textContent(".clip-box"), /No MP4 clip attached for this moment yet\./);
    await assertClean(p);
  } finally {
    await p.close();
  }
});

test("rich bundle: a corner autopsy draws both ghost paths", async () => {
  const p = await open("rich");
  const { page } = p;
  try {
    await page.click("#tab-corners");
    assert.equal(await page.textContent(".section-label"), "Top Bleeding Corners (3)");
    assert.deepEqual(await texts(page, ".corner-name"), ["Turn 3 (Remus)", "Turn 1 (Niki Lauda)", "Turn 9 (Rindt)"]);
    assert.deepEqual(await texts(page, ".loss-badge"), ["-4.73s total", "-3.10s total", "-1.96s total"]);
    assert.equal(
      (await texts(page, ".corner-note"))[0],
      "Avg -0.15s/lap across 31 clean laps \u00b7 Best L24 vs Typical L12"
    );
    const before = { best: await countColour(page, "#39c5cf", 12), typical: await countColour(page, "#ff7b72", 12) };

    await page.locator(".duel-btn").first().click();
    assert.equal(await page.locator(".duel-btn").first().textContent(), "Ghost Duel Active");
    assert.equal(await page.textContent("#hud-title"), "Corner Autopsy: Turn 3 (Remus)");
    assert.equal(await page.textContent("#hud-sub"), "Best Lap 24 (cyan) vs Typical Lap 12 (coral)");
    const labels = await texts(page, ".card:last-child .metric-label");
    const values = await texts(page, ".card:last-child .metric-value");
    assert.deepEqual(labels, ["Brake Delta", "Throttle Delay", "Best Avg Brake", "Typ Avg Brake"]);
    assert.deepEqual(values, ["-6.5 m", "+0.18 s", "91%", "78%"]);
    await settle(page, 120);
    assert.match(await page.textContent("#play-label"), /^Duel \d+%$/);
    await screenshot(page, "rich-private-ghost-duel");
    const during = { best: await countColour(page, "#39c5cf", 12), typical: await countColour(page, "#ff7b72", 12) };
    assert.ok(during.best > before.best + 300, `cyan best path drawn (${before.best} -> ${during.best})`);
    assert.ok(during.typical > before.typical + 300, `coral typical path drawn (${before.typical} -> ${during.typical})`);

    // Clicking another card moves the duel there; the moments tab ends it.
    await page.locator(".corner-card").nth(2).click();
    assert.equal(await page.textContent("#hud-title"), "Corner Autopsy: Turn 9 (Rindt)");
    assert.equal(await page.locator(".duel-btn.is-active").count(), 1);
    await page.click("#tab-moments");
    assert.equal((await page.evaluate(() => window.__lapwrightViewer.state())).duel, false);
    await assertClean(p);
  } finally {
    await p.close();
  }
});

test("story text with markup is shown literally and runs nothing", async () => {
  const p = await open("rich");
  const { page } = p;
  try {
    await page.locator(".moment-item").nth(3).click();
    const title = await page.textContent(".moment-detail h3");
    assert.equal(title, 'Marco Ruiz (#7) lunge <img src=x onerror="window.__lwPwned=1"> at the chicane');
    assert.match(await page.textContent(".moment-detail p"), /<\/script><script>window\.__lwPwned=2<\/script>/);
    assert.match((await texts(page, ".moment-title"))[3], /<img src=x onerror=/);
    await page.locator("#tension-svg .tl-marker").nth(3).hover();
    assert.match(await page.textContent("#tooltip"), /<img src=x onerror=/);
    await page.click("#tab-corners");
    assert.match((await texts(page, ".corner-coaching"))[1], /<b onmouseover="window\.__lwPwned=3">over the crest<\/b>/);
    await page.hover(".corner-coaching >> nth=1");
    await screenshot(page, "rich-hostile-text");
    assert.equal(await page.locator("#app img, #app b, #dock-body script").count(), 0);
    assert.equal(await page.evaluate(() => window.__lwPwned), undefined);
    // Only the two data elements and the program itself are scripts.
    assert.equal(await page.locator("script").count(), 3);
    await assertClean(p);
  } finally {
    await p.close();
  }
});

test("public preview shows neutral labels only", async () => {
  const p = await open("rich");
  const { page } = p;
  try {
    await page.locator(".moment-item").nth(4).click();
    await page.click("#btn-public");
    assert.equal((await page.evaluate(() => window.__lapwrightViewer.state())).moment, 4, "selection kept");
    assert.equal(await page.textContent("#session-meta"), "Public Scrubbed \u00b7 38 Laps");
    assert.equal(
      await page.textContent("#banner-text"),
      "PUBLIC PREVIEW \u2014 PII scrubbed. Zero raw driver names, member IDs, emails, or subsession IDs."
    );
    assert.deepEqual(await texts(page, ".banner-check"), [
      "\u2713 Self: Focal Driver (#64)",
      "\u2713 HUD Hidden: Yes",
      "\u2713 Subsession ID: Dropped",
      "\u2713 Zero-Rip Spline: 8m / 0.5m q",
    ]);
    assert.match(await page.getAttribute("#btn-public", "class"), /is-active-public/);
    await page.locator(".moment-item").nth(0).click();
    assert.deepEqual(await texts(page, ".moment-detail h3 .chip"), ["Focal Driver (#64)", "Car #12"]);
    assert.equal(await page.textContent("#hud-sub"), "Focal Driver (#64) sweeps past Car #12 into Remus");
    await settle(page, 100);
    await screenshot(page, "rich-public-preview");
    const visible = await page.evaluate(() => document.body.innerText);
    for (const name of PRIVATE_NAMES) assert.ok(!visible.includes(name), `public view shows ${name}`);
    await page.click("#tab-corners");
    const coaching = await page.evaluate(() => document.getElementById("dock-body").innerText);
    for (const name of PRIVATE_NAMES) assert.ok(!coaching.includes(name), `public corners show ${name}`);

    // And back: the private labels return.
    await page.click("#btn-private");
    assert.match(await page.textContent("#banner-checks"), /Sam Verhoeven/);
    await assertClean(p);
  } finally {
    await p.close();
  }
});

test("public-only bundle opens in public mode with no private data anywhere", async () => {
  const html = readFileSync(bundlePath("public"), "utf8");
  for (const name of PRIVATE_NAMES) assert.ok(!html.includes(name), `page holds ${name}`);
  const p = await open("public");
  const { page } = p;
  try {
    assert.equal(await page.isDisabled("#btn-private"), true);
    assert.equal(await page.isDisabled("#btn-public"), false);
    assert.equal((await page.evaluate(() => window.__lapwrightViewer.state())).mode, "public");
    assert.match(await page.textContent("#banner-text"), /^PUBLIC PREVIEW/);
    assert.equal(await page.locator(".moment-item").count(), 9);
    assert.equal((await pinCentres(page)).length, 9);
    await page.click("#btn-private", { force: true }); // disabled: nothing changes
    assert.equal((await page.evaluate(() => window.__lapwrightViewer.state())).mode, "public");
    await screenshot(page, "public-only");
    await assertClean(p);
  } finally {
    await p.close();
  }
});

test("a story with empty lists says what is missing", async () => {
  const p = await open("empty");
  const { page } = p;
  try {
    assert.equal(await page.textContent("#track-title"), "Okayama Short");
    assert.equal(await page.textContent("#session-meta"), "Local Session \u00b7 0 Laps");
    assert.equal(await page.textContent(".section-label"), "Detected Moments (0)");
    assert.equal(await page.locator(".moment-item").count(), 0);
    assert.equal(await page.textContent("#tension-meta"), "No tension series");
    assert.equal(await page.locator("#tension-svg > *").count(), 0);
    assert.equal((await pinCentres(page)).length, 0);
    assert.deepEqual(await texts(page, ".banner-check"), ["\u2713 Self: Driver", "\u2713 Pedal Channels: .rpy-only Fallback"]);
    assert.equal(await page.isDisabled("#btn-public"), true);
    await screenshot(page, "empty-lists");
    await page.click("#tab-corners");
    assert.equal(await page.textContent("#dock-body h3"), "Corner Autopsy Unavailable");
    await assertClean(p);
  } finally {
    await p.close();
  }
});

test("a page without readable story data says so", async () => {
  const p = await openPage(browser, bundlePath("nodata"));
  const { page } = p;
  try {
    const note = page.locator(".no-data");
    assert.equal(await note.textContent(), "No lapwright data embedded.");
    assert.equal(await note.isVisible(), true);
    await screenshot(page, "no-data");
    await assertClean(p);
  } finally {
    await p.close();
  }
});

test("a story with missing or mistyped fields falls back to defaults", async () => {
  const html = readFileSync(bundlePath("empty"), "utf8");
  const odd = {
    session: { track_name: 5, laps: "many" },
    actors: [],
    track_spline: { points: [[1, 2], "x"] },
    moments: [
      {
        kind: "weird_kind",
        lap: 2,
        title: "{{SELF}} vs {{RIVAL_4}} and {{RIVAL_0}}",
        telemetry: { speed_kph: "fast", brake_pct: null, incident_delta: 0 },
        clips: [{ url: 5 }, null],
        path_window: { cars: ["{{SELF}}", 7], frames: [{ pos: { "{{SELF}}": [1, "a", 3] } }, null] },
      },
      "not a moment",
    ],
    tension: [{ session_time_s: 10, tension: 5, incident: "yes" }],
    corner_autopsies: [{ corner: "Turn 1", ghost_paths: { best: [{ point: [0, 0, 0] }], typical: "none" } }],
  };
  const changed = html.replace(
    /(<script id="story-data-private" type="application\/json">)[^<]*/,
    (_, open) => open + JSON.stringify(odd).replaceAll("<", "\\u003c")
  );
  assert.notEqual(changed, html);
  const dir = mkdtempSync(path.join(os.tmpdir(), "lw-odd-"));
  try {
    const file = path.join(dir, "index.html");
    writeFileSync(file, changed);
    const p = await openPage(browser, file);
    const { page } = p;
    try {
      await settle(page, 20);
      assert.equal(await page.textContent("#track-title"), "5");
      assert.equal(await page.textContent("#car-name"), "Race Car");
      assert.equal(await page.textContent("#pos-pill"), "P0 \u2192 P0");
      assert.equal(await page.textContent("#arch-pill"), "Driver");
      assert.deepEqual(await texts(page, ".moment-kind"), ["weird_kind", ""]);
      assert.equal(await page.locator(".moment-kind").first().evaluate((e) => e.style.color), "rgb(88, 166, 255)");
      assert.equal((await texts(page, ".moment-title"))[0], "Focal Driver vs {{RIVAL_4}} and {{RIVAL_0}}");
      assert.deepEqual(await texts(page, ".moment-detail h3 .chip"), ["Focal Driver"]);
      assert.deepEqual(await metrics(page), { Speed: "0 km/h" });
      assert.equal(await page.textContent("#tension-meta"), "1 lap \u00b7 Click any marker to fly 3D camera");
      // No usable outline point: the camera centres on the origin with the
      // fallback radius 400, and every pin stands at the origin.
      const goal = (await page.evaluate(() => window.__lapwrightViewer.state())).goal;
      assert.deepEqual([goal.tx, goal.ty, goal.tz, goal.dist], [0, 0, 0, 760]);
      const pins = await pinCentres(page);
      assert.equal(pins.length, 2);
      assert.ok(Math.abs(pins[0].x - pins[1].x) < 0.5 && Math.abs(pins[0].y - pins[1].y) < 0.5, "pins share a spot");
      await page.click("#tab-corners");
      await page.locator(".duel-btn").first().click();
      await settle(page, 20);
      assert.equal(await page.textContent("#hud-title"), "Corner Autopsy: Turn 1");
      await assertClean(p);
    } finally {
      await p.close();
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("the policy refuses a style sheet or script changed by one byte", async () => {
  const html = readFileSync(bundlePath("rich"), "utf8");
  const dir = mkdtempSync(path.join(os.tmpdir(), "lw-csp-"));
  try {
    for (const [name, changed, what] of [
      ["script", html.replace(/<script>(?![\s\S]*<script>)/, "<script>\n"), "script"],
      ["style", html.replace("<style>", "<style>\n"), "style"],
    ]) {
      assert.notEqual(changed, html, name);
      const file = path.join(dir, `${name}.html`);
      writeFileSync(file, changed);
      const p = await openPage(browser, file);
      try {
        await p.page.waitForTimeout(300);
        const refused = p.problems.filter((m) => m.includes("Content Security Policy"));
        assert.ok(refused.some((m) => m.includes(what)), `${name}: ${p.problems.join(" | ")}`);
        if (name === "script") assert.equal(await p.page.textContent("#track-title"), "Loading storyboard...");
        else assert.equal(await p.page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgba(0, 0, 0, 0)");
      } finally {
        await p.close();
      }
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("controls: play, speed, scrubber, zoom, orbit, pan and reset", async () => {
  const p = await open("rich");
  const { page } = p;
  const state = () => page.evaluate(() => window.__lapwrightViewer.state());
  try {
    const speeds = [];
    for (let i = 0; i < 3; i++) {
      await page.click("#btn-speed");
      speeds.push(await page.textContent("#btn-speed"));
    }
    assert.deepEqual(speeds, ["2x", "0.5x", "1x"]);

    await page.click("#btn-play");
    assert.equal(await page.textContent("#btn-play"), "Play");
    const frozen = (await state()).playhead;
    await settle(page, 20);
    assert.equal((await state()).playhead, frozen);
    await page.click("#btn-play");
    assert.equal(await page.textContent("#btn-play"), "Pause");
    await settle(page, 20);
    assert.notEqual((await state()).playhead, frozen);

    await page.locator("#play-scrub").fill("30");
    const s = await state();
    assert.equal(s.playing, false);
    assert.equal(s.playhead, 0.3);
    await settle(page, 5);
    assert.equal(await page.textContent("#play-label"), "30%");

    const box = await page.locator("#scene").boundingBox();
    const start = (await state()).goal;
    // An empty spot of the canvas, away from every pin.
    const spot = { x: box.x + 40, y: box.y + box.height - 130 };
    await page.mouse.move(spot.x, spot.y);
    await page.mouse.wheel(0, 120);
    await page.waitForFunction((d) => window.__lapwrightViewer.state().goal.dist !== d, start.dist);
    assert.ok(Math.abs((await state()).goal.dist - Math.min(2600, start.dist * 1.1)) < 1e-6);
    assert.equal(await page.evaluate(() => document.scrollingElement.scrollTop), 0);

    await page.mouse.down();
    await page.mouse.move(spot.x + 100, spot.y + 20, { steps: 4 });
    await page.mouse.up();
    let g = (await state()).goal;
    assert.ok(Math.abs(g.yaw - (start.yaw + 0.7)) < 1e-6, `yaw ${g.yaw}`);
    assert.ok(Math.abs(g.pitch - Math.min(1.42, start.pitch + 0.14)) < 1e-6, `pitch ${g.pitch}`);

    await page.keyboard.down("Shift");
    await page.mouse.down();
    await page.mouse.move(spot.x + 60, spot.y, { steps: 3 });
    await page.mouse.up();
    await page.keyboard.up("Shift");
    g = (await state()).goal;
    assert.ok(Math.hypot(g.tx - start.tx, g.tz - start.tz) > 1, "shift-drag pans the target");
    assert.ok(Math.abs(g.yaw - (start.yaw + 0.7)) < 1e-6, "panning does not orbit");

    await page.click("#btn-reset");
    g = (await state()).goal;
    assert.deepEqual([g.yaw, g.pitch, g.tx, g.tz], [-0.65, 0.58, start.tx, start.tz]);
    await assertClean(p);
  } finally {
    await p.close();
  }
});

test("narrow window stacks the viewport above the dock", async () => {
  const p = await open("rich", { width: 800, height: 900 });
  const { page } = p;
  try {
    const scene = await page.locator(".viewport").boundingBox();
    const dock = await page.locator(".dock").boundingBox();
    assert.ok(dock.y >= scene.y + scene.height - 1, "dock below the viewport");
    assert.equal(await page.evaluate(() => document.scrollingElement.scrollHeight <= window.innerHeight), true);
    // The header keeps the position and archetype pills beside the title.
    assert.equal(await page.locator("#pos-pill").isVisible(), true);
    assert.equal(await page.locator("#arch-pill").isVisible(), true);
    const title = await page.locator(".brand").boundingBox();
    const pills = await page.locator(".pills").boundingBox();
    assert.ok(title.x + title.width <= pills.x, "pills stand clear of the title");
    await screenshot(page, "rich-narrow");
    await assertClean(p);
  } finally {
    await p.close();
  }
});
