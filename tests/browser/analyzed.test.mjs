// A bundle of what the program itself makes of a generated race (Analyze and
// the public builder), rather than a hand-built story.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { launchBrowser, openPage, bundlePath, settle, screenshot, pinCentres } from "./lib/browser.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("analyzed race: every moment listed, pinned and marked; public view names nobody", async () => {
  const story = JSON.parse(readFileSync(bundlePath("analyzed", "story.json"), "utf8"));
  const names = (story.field_roster ?? []).map((r) => r.driver_name).filter(Boolean);
  assert.ok(story.moments.length > 0, "the generated race has moments");
  assert.ok(names.length > 0, "the private story has a roster");

  const p = await openPage(browser, bundlePath("analyzed"));
  const { page } = p;
  try {
    await settle(page);
    assert.equal(await page.locator(".moment-item").count(), story.moments.length);
    assert.equal((await pinCentres(page)).length, story.moments.length);
    assert.equal(await page.locator("#tension-svg .tl-marker").count(), story.moments.length);
    assert.equal(await page.textContent("#track-title"), story.session.track_name || "Lapwrightboard");
    await screenshot(page, "analyzed-private");
    for (let i = 0; i < story.moments.length; i++) {
      await page.locator(".moment-item").nth(i).click();
      assert.match(await page.textContent("#hud-title"), / · Lap \d+$/);
    }
    await page.click("#tab-corners");
    await settle(page, 30);

    await page.click("#btn-public");
    await page.click("#tab-moments");
    await settle(page, 60);
    await screenshot(page, "analyzed-public");
    const shown = await page.evaluate(() => document.body.innerText);
    for (const name of names) assert.ok(!shown.includes(name), `public view shows ${name}`);
    assert.deepEqual(p.problems, []);
    assert.deepEqual(await p.cspViolations(), []);
  } finally {
    await p.close();
  }
});

test("a recording without a usable lap: the page says its outline is a stand-in", async () => {
  const story = JSON.parse(readFileSync(bundlePath("standin", "story.json"), "utf8"));
  assert.equal(story.track_spline.synthetic, true);
  assert.equal(story.session.laps, 1);
  const p = await openPage(browser, bundlePath("standin"));
  const { page } = p;
  try {
    await settle(page);
    assert.equal(await page.textContent("#track-title"), "Watkins Glen International - Boot");
    assert.equal(
      await page.textContent(".banner-note"),
      "Track outline: stand-in oval \u2014 the recording holds no usable lap to draw"
    );
    // One lap is "1 Lap".
    assert.match(await page.textContent("#session-meta"), / \u00b7 1 Lap$/);
    assert.equal(await page.textContent("#tension-meta"), "1 lap \u00b7 Click any marker to fly 3D camera");
    await screenshot(page, "stand-in-outline");
  } finally {
    await p.close();
  }
});

test("an outline drawn from a real lap carries no stand-in note", async () => {
  const p = await openPage(browser, bundlePath("analyzed"));
  try {
    await settle(p.page);
    assert.equal(await p.page.locator(".banner-note").count(), 0);
  } finally {
    await p.close();
  }
});
