#!/usr/bin/env node
// Load and bad-input run against a real studio on loopback (not a unit test;
// every loop is bounded in count and time, and all traffic stays on
// 127.0.0.1).
//
//   node bench/studio_load.mjs [path/to/lapwright]   (default: build/release/src/cli/lapwright)
//
// 1. 200 clients poll /api/status on kept-alive connections for 10 s while 20
//    clients upload the real recording over and over: requests per second,
//    latency percentiles, failed requests (must be none).
// 2. Memory (VmRSS) before, right after and a while after the load (flat).
// 3. Bad input while a normal client keeps polling: malformed multipart
//    bodies, an over-limit body, and slow clients that never finish their
//    headers. Each is refused or dropped and the normal client is not held up.
import { spawn } from "node:child_process";
import { readFileSync, mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..");
const binary = path.resolve(process.argv[2] || path.join(root, "build/release/src/cli/lapwright"));
const recording = readFileSync(path.resolve(root, "../shared/fixtures/ktb/short-test-session.ktb"));

const POLLERS = 200;
const UPLOADERS = 20;
const LOAD_MS = 10_000;
const MAX_UPLOADS_PER_CLIENT = 200;
const SLOW_CLIENTS = 64;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function rssKiB(pid) {
  const m = readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+) kB/);
  return m ? Number(m[1]) : NaN;
}

function threads(pid) {
  const m = readFileSync(`/proc/${pid}/status`, "utf8").match(/Threads:\s+(\d+)/);
  return m ? Number(m[1]) : NaN;
}

async function startStudio() {
  const dir = mkdtempSync(path.join(tmpdir(), "lapwright-studio-load-"));
  const child = spawn(binary, ["studio", "--open=false", "--out", path.join(dir, "out")], {
    cwd: dir,
    env: { ...process.env, TMPDIR: dir },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  let err = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (err += d));
  const url = await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error("no launch line: " + err)), 20000);
    child.stdout.on("data", () => {
      const m = out.match(/listening on (http:\/\/\S+)\n/);
      if (m) {
        clearTimeout(t);
        resolve(new URL(m[1]));
      }
    });
  });
  return { child, dir, url, token: url.searchParams.get("token"), stderr: () => err };
}

function request(studio, agent, { method = "GET", path: p = "/api/status", headers = {}, body } = {}) {
  return new Promise((resolve) => {
    const started = process.hrtime.bigint();
    const req = http.request(
      {
        host: "127.0.0.1",
        port: studio.url.port,
        method,
        path: p,
        agent,
        headers: { Cookie: `lapwright_session=${studio.token}`, ...headers },
      },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () =>
          resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString(), ms: Number(process.hrtime.bigint() - started) / 1e6 })
        );
      }
    );
    req.setTimeout(60_000, () => req.destroy(new Error("timeout")));
    req.on("error", (e) => resolve({ status: 0, body: String(e), ms: Number(process.hrtime.bigint() - started) / 1e6 }));
    if (body) req.end(body);
    else req.end();
  });
}

function multipart(boundary, file) {
  return Buffer.concat([
    Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="short-test-session.ktb"\r\nContent-Type: application/octet-stream\r\n\r\n`),
    file,
    Buffer.from(`\r\n--${boundary}\r\nContent-Disposition: form-data; name="video_ui_hidden"\r\n\r\ntrue\r\n--${boundary}--\r\n`),
  ]);
}

async function csrfOf(studio) {
  const page = await request(studio, undefined, { path: "/" });
  return page.body.match(/"csrf_token":"([0-9a-f]{32})"/)[1];
}

function summarize(name, results, ms) {
  const lat = results.map((r) => r.ms).sort((a, b) => a - b);
  const failed = results.filter((r) => r.status !== 200);
  console.log(
    `${name.padEnd(8)} ${String(results.length).padStart(7)} requests  ${(results.length / (ms / 1000)).toFixed(0).padStart(6)} req/s  ` +
      `p50 ${percentile(lat, 50).toFixed(2)} ms  p95 ${percentile(lat, 95).toFixed(2)} ms  p99 ${percentile(lat, 99).toFixed(2)} ms  ` +
      `max ${lat[lat.length - 1].toFixed(2)} ms  failed ${failed.length}`
  );
  return failed;
}

async function loadPhase(studio, csrf) {
  const deadline = Date.now() + LOAD_MS;
  const polls = [];
  const uploads = [];
  const pollers = Array.from({ length: POLLERS }, async () => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    while (Date.now() < deadline) polls.push(await request(studio, agent));
    agent.destroy();
  });
  const body = multipart("LoadBoundary", recording);
  const uploaders = Array.from({ length: UPLOADERS }, async () => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    for (let i = 0; i < MAX_UPLOADS_PER_CLIENT && Date.now() < deadline; i++) {
      uploads.push(
        await request(studio, agent, {
          method: "POST",
          path: "/api/analyze",
          headers: { "X-Lapwright-CSRF": csrf, "Content-Type": "multipart/form-data; boundary=LoadBoundary", "Content-Length": body.length },
          body,
        })
      );
    }
    agent.destroy();
  });
  const started = Date.now();
  await Promise.all([...pollers, ...uploaders]);
  const ms = Date.now() - started;
  console.log(`load: ${POLLERS} pollers of /api/status + ${UPLOADERS} uploaders of the ${recording.length}-byte recording for ${ms} ms`);
  return [...summarize("status", polls, ms), ...summarize("upload", uploads, ms)];
}

// Raw bytes on a fresh connection; resolves with the reply text or why it ended.
function raw(studio, bytes, { waitMs = 15_000 } = {}) {
  return new Promise((resolve) => {
    const started = Date.now();
    const sock = net.connect(Number(studio.url.port), "127.0.0.1");
    let text = "";
    const timer = setTimeout(() => {
      sock.destroy();
      resolve({ text, ended: "client gave up", ms: Date.now() - started });
    }, waitMs);
    sock.on("data", (d) => (text += d));
    sock.on("close", () => {
      clearTimeout(timer);
      resolve({ text, ended: "server closed", ms: Date.now() - started });
    });
    sock.on("error", () => {});
    // Never half-closed: httplib takes a peer that shut its sending side for
    // gone and does not write the reply.
    sock.write(bytes);
  });
}

async function badInputPhase(studio, csrf) {
  const failures = [];
  const host = `127.0.0.1:${studio.url.port}`;
  const head = (len, type = "multipart/form-data; boundary=Bad") =>
    `POST /api/analyze HTTP/1.1\r\nHost: ${host}\r\nCookie: lapwright_session=${studio.token}\r\nX-Lapwright-CSRF: ${csrf}\r\n` +
    `Content-Type: ${type}\r\nContent-Length: ${len}\r\nConnection: close\r\n\r\n`;

  // A normal client keeps polling the whole time; its worst latency is the point.
  let polling = true;
  const normal = [];
  const poller = (async () => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    while (polling) {
      normal.push(await request(studio, agent));
      await sleep(20);
    }
    agent.destroy();
  })();

  const slowStarted = Date.now();
  const slow = Array.from({ length: SLOW_CLIENTS }, () =>
    raw(studio, `GET /api/status HTTP/1.1\r\nHost: ${host}\r\nX-Slow: `, { waitMs: 30_000 })
  );

  const cases = [
    ["garbage body", head(30) + "this is not multipart at all!!"],
    ["no closing boundary", head(60) + "--Bad\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.ktb\"\r\n\r\nxx"],
    ["no boundary parameter", head(10, "multipart/form-data") + "0123456789"],
    ["body shorter than declared", head(1000) + "--Bad\r\n"],
    ["declared 65 MiB", head(65 * 1024 * 1024) + "--Bad\r\n"],
    ["broken JSON", head(9, "application/json") + "{\"file_pa"],
  ];
  for (const [name, bytes] of cases) {
    // A body that stops coming is given up after the studio's 30-second read time-out.
    const r = await raw(studio, bytes, { waitMs: 45_000 });
    const status = Number((r.text.match(/^HTTP\/1\.1 (\d+)/) || [])[1] || 0);
    const error = (r.text.match(/\{"error":"(.*)"\}/) || [])[1] || "";
    console.log(`bad input: ${name.padEnd(28)} -> ${status} ${error} (${r.ms} ms, ${r.ended})`);
    if (status !== 400) failures.push({ case: name, status, text: r.text.slice(0, 200) });
  }

  const slowResults = await Promise.all(slow);
  const dropped = slowResults.filter((r) => r.ended === "server closed");
  const slowMs = slowResults.map((r) => r.ms).sort((a, b) => a - b);
  console.log(
    `slow clients: ${SLOW_CLIENTS} that never finish their headers; ${dropped.length} dropped by the server ` +
      `after ${percentile(slowMs, 50)} ms (median), ${slowMs[slowMs.length - 1]} ms (max)`
  );
  if (dropped.length !== SLOW_CLIENTS) failures.push({ case: "slow clients not dropped", count: SLOW_CLIENTS - dropped.length });
  polling = false;
  await poller;
  const failedNormal = summarize("normal", normal, Date.now() - slowStarted);
  const worst = Math.max(...normal.map((r) => r.ms));
  if (failedNormal.length > 0 || worst > 1000) failures.push({ case: "normal client held up", worst, failed: failedNormal.length });
  return failures;
}

const studio = await startStudio();
const pid = studio.child.pid;
let failures = [];
try {
  const csrf = await csrfOf(studio);
  // Warm up: one demo, one upload, a few polls, so that memory measured
  // before the load already holds a loaded story.
  await request(studio, undefined, { method: "POST", path: "/api/demo", headers: { "X-Lapwright-CSRF": csrf, "Content-Length": 0 } });
  await sleep(200);
  const rssBefore = rssKiB(pid);
  failures.push(...(await loadPhase(studio, csrf)));
  const rssAfter = rssKiB(pid);
  const threadsAfter = threads(pid);
  await sleep(5000);
  const rssSettled = rssKiB(pid);
  // More identical rounds: memory must level off, not keep climbing.
  const rounds = [rssSettled];
  for (let i = 0; i < 3; i++) {
    failures.push(...(await loadPhase(studio, csrf)));
    await sleep(5000);
    rounds.push(rssKiB(pid));
  }
  console.log(
    `memory: VmRSS ${rssBefore} KiB before, ${rssAfter} KiB right after (${threadsAfter} threads), ` +
      `${rounds.join(" / ")} KiB 5 s after each of 4 rounds`
  );
  const [, , third, fourth] = rounds;
  if (fourth > third * 1.1 + 4 * 1024) failures.push({ case: "memory keeps growing", rounds });
  failures.push(...(await badInputPhase(studio, csrf)));
  const left = (await import("node:fs")).readdirSync(studio.dir).filter((n) => n.startsWith("lapwright-upload-"));
  if (left.length > 0) failures.push({ case: "upload files left", left });
} finally {
  studio.child.kill("SIGTERM");
  const code = await new Promise((r) => studio.child.on("exit", (c) => r(c)));
  console.log(`studio exited with status ${code}${studio.stderr() ? ": " + studio.stderr().trim() : ""}`);
  if (code !== 0) failures.push({ case: "exit status", code });
  rmSync(studio.dir, { recursive: true, force: true });
}
if (failures.length > 0) {
  console.error("FAILED:", JSON.stringify(failures, null, 2));
  process.exit(1);
}
console.log("no failed request, no crash");
