(() => {
  "use strict";

  // ---- Story data -------------------------------------------------------

  // A data element that is missing, empty or not a JSON object counts as no
  // story at all.
  function readStory(id) {
    const el = document.getElementById(id);
    if (!el) return null;
    const text = el.textContent || "";
    if (!text.trim()) return null;
    try {
      const value = JSON.parse(text);
      return value && typeof value === "object" && !Array.isArray(value) ? value : null;
    } catch (err) {
      return null;
    }
  }

  const stories = { private: readStory("story-data-private"), public: readStory("story-data-public") };

  const list = (v) => (Array.isArray(v) ? v : []);
  const obj = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});
  const isNum = (v) => typeof v === "number" && Number.isFinite(v);
  const num = (v, d) => (isNum(v) ? v : d);
  const text = (v) => (typeof v === "string" ? v : v === null || v === undefined ? "" : String(v));
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const COLOR_RE = /^#[0-9a-fA-F]{6}$/;
  const colorOr = (v, d) => (typeof v === "string" && COLOR_RE.test(v) ? v : d);
  const point3 = (p) =>
    Array.isArray(p) && p.length >= 3 && isNum(p[0]) && isNum(p[1]) && isNum(p[2]) ? p : null;

  const KINDS = {
    purple_sector: ["Purple Pace", "#bc8cff"],
    best_lap: ["Best Lap", "#bc8cff"],
    overtake: ["Overtake", "#3fb950"],
    battle: ["Battle", "#58a6ff"],
    mistake: ["Mistake", "#d29922"],
    incident: ["Incident", "#f85149"],
    save_of_race: ["Save of Race", "#39c5cf"],
    strategy_pivot: ["Strategy", "#ffa657"],
  };
  const DEFAULT_COLOR = "#58a6ff";
  const kindLabel = (kind) => (Object.hasOwn(KINDS, kind) ? KINDS[kind][0] : text(kind));
  const kindColor = (kind) => (Object.hasOwn(KINDS, kind) ? KINDS[kind][1] : DEFAULT_COLOR);

  const BEST_COLOR = "#39c5cf";
  const TYPICAL_COLOR = "#ff7b72";
  const TRAIL_BRAKE = "#f85149";
  const TRAIL_THROTTLE = "#3fb950";
  const TRAIL_COAST = "#d29922";

  // ---- View state -------------------------------------------------------

  const view = {
    mode: stories.private ? "private" : "public",
    tab: "moments",
    moment: 0,
    corner: 0,
    clip: 0,
    duel: false,
    playing: true,
    speed: 1.0,
    playhead: 0.5,
    cam: { yaw: -0.65, pitch: 0.56, dist: 1050, tx: 0, ty: 0, tz: 0 },
    goal: { yaw: -0.65, pitch: 0.56, dist: 1050, tx: 0, ty: 0, tz: 0 },
    drag: false,
    pan: false,
    lastX: 0,
    lastY: 0,
    hoverPin: -1,
    pins: [],
  };

  function current() {
    if (view.mode === "public" && stories.public) return stories.public;
    return stories.private || stories.public;
  }
  const moments = (s) => list(s.moments);
  const corners = (s) => list(s.corner_autopsies);
  const actors = (s) => obj(s.actors);
  // Stories never change after load, so their outline is checked once.
  const splineCache = new WeakMap();
  function splinePoints(s) {
    let pts = splineCache.get(s);
    if (!pts) {
      pts = list(obj(s.track_spline).points).map(point3).filter(Boolean);
      splineCache.set(s, pts);
    }
    return pts;
  }

  // ---- DOM helpers --------------------------------------------------------

  const $ = (id) => document.getElementById(id);
  function el(tag, cls, content) {
    const node = document.createElement(tag);
    if (cls) node.className = cls;
    if (content !== undefined && content !== null) node.textContent = String(content);
    return node;
  }
  const SVG_NS = "http://www.w3.org/2000/svg";
  function svg(tag, attrs) {
    const node = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, String(v));
    return node;
  }
  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  // ---- Identity tokens -----------------------------------------------------

  const TOKEN_RE = /\{\{(?:SELF|RIVAL_[1-9][0-9]*)\}\}/g;

  function actorFor(story, token) {
    const a = actors(story);
    return Object.hasOwn(a, token) ? obj(a[token]) : null;
  }

  function plainText(story, raw) {
    return text(raw).replace(TOKEN_RE, (token) => {
      const actor = actorFor(story, token);
      if (actor && text(actor.label)) return text(actor.label);
      return token === "{{SELF}}" ? "Focal Driver" : token;
    });
  }

  function chip(label, color) {
    const node = el("span", "chip", label);
    node.style.color = color;
    return node;
  }

  // Fills parent with the text, known tokens as coloured chips; everything is
  // inserted as text nodes.
  function richText(parent, story, raw) {
    const s = text(raw);
    let last = 0;
    for (const match of s.matchAll(TOKEN_RE)) {
      if (match.index > last) parent.appendChild(document.createTextNode(s.slice(last, match.index)));
      const token = match[0];
      const actor = actorFor(story, token);
      if (actor) {
        parent.appendChild(chip(text(actor.label) || token, colorOr(actor.color, DEFAULT_COLOR)));
      } else if (token === "{{SELF}}") {
        parent.appendChild(chip("Focal Driver", DEFAULT_COLOR));
      } else {
        parent.appendChild(document.createTextNode(token));
      }
      last = match.index + token.length;
    }
    if (last < s.length) parent.appendChild(document.createTextNode(s.slice(last)));
    return parent;
  }

  // ---- Geometry ------------------------------------------------------------

  function splineAt(story, d) {
    const pts = splinePoints(story);
    if (pts.length === 0) return [0, 0, 0];
    const f = num(d, 0);
    const frac = f - Math.floor(f);
    return pts[Math.floor(frac * pts.length) % pts.length];
  }

  const boundsCache = new WeakMap();
  function bounds(story) {
    let b = boundsCache.get(story);
    if (!b) {
      b = computeBounds(story);
      boundsCache.set(story, b);
    }
    return b;
  }

  function computeBounds(story) {
    const pts = splinePoints(story);
    if (pts.length === 0) return { cx: 0, cy: 0, cz: 0, radius: 400, minY: 0 };
    let minX = Infinity, minY = Infinity, minZ = Infinity;
    let maxX = -Infinity, maxY = -Infinity, maxZ = -Infinity;
    for (const p of pts) {
      minX = Math.min(minX, p[0]); maxX = Math.max(maxX, p[0]);
      minY = Math.min(minY, p[1]); maxY = Math.max(maxY, p[1]);
      minZ = Math.min(minZ, p[2]); maxZ = Math.max(maxZ, p[2]);
    }
    return {
      cx: (minX + maxX) / 2,
      cy: (minY + maxY) / 2,
      cz: (minZ + maxZ) / 2,
      radius: Math.max(180, 0.6 * Math.hypot(maxX - minX, maxZ - minZ)),
      minY,
    };
  }

  function resetCamera() {
    const b = bounds(current());
    view.goal.tx = b.cx;
    view.goal.ty = b.cy;
    view.goal.tz = b.cz;
    view.goal.dist = Math.max(520, 1.9 * b.radius);
    view.goal.yaw = -0.65;
    view.goal.pitch = 0.58;
  }

  function flyTo(p, dist) {
    view.goal.tx = p[0];
    view.goal.ty = p[1];
    view.goal.tz = p[2];
    view.goal.dist = dist;
  }

  // The camera sits above the target, looking down at it by `pitch`, so the
  // ground plane reads like a map (x east to the right, z north away from the
  // viewer) and higher points come closer.
  const NEAR = 25;

  function toCamera(p) {
    const c = view.cam;
    const dx = p[0] - c.tx, dy = p[1] - c.ty, dz = p[2] - c.tz;
    const cy = Math.cos(c.yaw), sy = Math.sin(c.yaw);
    const cp = Math.cos(c.pitch), sp = Math.sin(c.pitch);
    const z1 = dx * sy + dz * cy;
    return { x: dx * cy - dz * sy, y: dy * cp + z1 * sp, depth: z1 * cp - dy * sp + c.dist };
  }

  function toScreen(q, w, h) {
    const f = 0.92 * Math.min(w, h);
    return { x: w / 2 + (q.x / q.depth) * f, y: h / 2 - (q.y / q.depth) * f, scale: f / q.depth };
  }

  function project(p, w, h) {
    const q = toCamera(p);
    return q.depth <= NEAR ? null : toScreen(q, w, h);
  }

  // Adds the visible part of a world segment to the current path, cut where
  // it passes behind the near plane, so long ground lines survive zooming in.
  function segmentTo(p, q, w, h) {
    let a = toCamera(p), b = toCamera(q);
    const near = NEAR + 1;
    if (a.depth < near && b.depth < near) return;
    const cut = (from, to) => {
      const t = (near - from.depth) / (to.depth - from.depth);
      return { x: from.x + (to.x - from.x) * t, y: from.y + (to.y - from.y) * t, depth: near };
    };
    if (a.depth < near) a = cut(a, b);
    else if (b.depth < near) b = cut(b, a);
    const sa = toScreen(a, w, h), sb = toScreen(b, w, h);
    ctx.moveTo(sa.x, sa.y);
    ctx.lineTo(sb.x, sb.y);
  }

  // ---- Header ----------------------------------------------------------------

  function drawHeader() {
    const s = current();
    const session = obj(s.session);
    const privacy = obj(s.privacy);
    const spline = obj(s.track_spline);
    const isPublic = s === stories.public;
    const laps = num(session.laps, 0);
    const lapsText = laps + (laps === 1 ? " Lap" : " Laps");
    $("track-title").textContent = text(session.track_name) || "Lapwrightboard";
    $("car-name").textContent = text(session.car_name) || "Race Car";
    $("pos-pill").textContent = "P" + num(session.start_pos, 0) + " \u2192 P" + num(session.finish_pos, 0);
    $("arch-pill").textContent = text(session.archetype) || "Driver";

    const self = actorFor(s, "{{SELF}}");
    const selfLabel = self && text(self.label) ? text(self.label) : "";
    const banner = $("privacy-banner");
    const checks = [];
    if (isPublic) {
      $("session-meta").textContent = "Public Scrubbed \u00b7 " + lapsText;
      banner.classList.add("is-public");
      $("banner-text").textContent =
        "PUBLIC PREVIEW \u2014 PII scrubbed. Zero raw driver names, member IDs, emails, or subsession IDs.";
      checks.push("Self: " + (selfLabel || "Focal Driver"));
      checks.push("HUD Hidden: " + (privacy.video_ui_hidden === true ? "Yes" : "Override"));
      checks.push("Subsession ID: Dropped");
      checks.push(
        "Zero-Rip Spline: " + num(spline.step_meters, 8) + "m / " + num(spline.quantized_step_m, 0.5) + "m q"
      );
    } else {
      const sub = num(session.subsession_id, 0);
      $("session-meta").textContent =
        (sub !== 0 ? "Subsession #" + sub : "Local Session") + " \u00b7 " + lapsText;
      banner.classList.remove("is-public");
      $("banner-text").textContent = "PRIVATE VIEW \u2014 Owner-only hydrated actor names and session links.";
      checks.push("Self: " + (selfLabel || "Driver"));
      checks.push(
        "Pedal Channels: " + (session.has_pedal_channels === true ? ".ktb (Full)" : ".rpy-only Fallback")
      );
    }
    const box = $("banner-checks");
    clear(box);
    for (const item of checks) box.appendChild(el("span", "banner-check", "\u2713 " + item));
    // The recording held no usable lap, so the outline drawn is a stand-in
    // oval, not the named track.
    if (spline.synthetic === true) {
      box.appendChild(
        el("span", "banner-note", "Track outline: stand-in oval \u2014 the recording holds no usable lap to draw")
      );
    }

    const bPriv = $("btn-private"), bPub = $("btn-public");
    bPriv.disabled = !stories.private;
    bPub.disabled = !stories.public;
    bPriv.classList.toggle("is-active-private", !isPublic);
    bPub.classList.toggle("is-active-public", isPublic);
    bPriv.setAttribute("aria-pressed", String(!isPublic));
    bPub.setAttribute("aria-pressed", String(isPublic));
  }

  // ---- HUD -----------------------------------------------------------------

  function setHUD(title, sub) {
    $("hud-title").textContent = title;
    $("hud-sub").textContent = sub;
  }

  function hudForMoment(s, m) {
    setHUD(kindLabel(m.kind) + " \u00b7 Lap " + num(m.lap, 0), plainText(s, m.title));
  }

  function hudForCorner(c) {
    setHUD(
      "Corner Autopsy: " + text(c.corner),
      "Best Lap " + num(c.best_lap, 0) + " (cyan) vs Typical Lap " + num(c.typical_lap, 0) + " (coral)"
    );
  }

  // Re-reads the HUD from the current story, so switching views never leaves
  // the other story's labels on screen.
  function refreshHUD() {
    const s = current();
    if (view.duel && view.tab === "corners" && corners(s)[view.corner]) {
      hudForCorner(obj(corners(s)[view.corner]));
      return;
    }
    const ms = moments(s);
    if (ms.length === 0) {
      setHUD("", "");
      return;
    }
    const i = view.moment < ms.length ? view.moment : 0;
    hudForMoment(s, obj(ms[i]));
  }

  // ---- Selection ---------------------------------------------------------------

  function selectMoment(i) {
    const s = current();
    const ms = moments(s);
    if (ms.length === 0) return;
    view.moment = clamp(Math.trunc(num(i, 0)), 0, ms.length - 1);
    view.clip = 0;
    view.duel = false;
    view.tab = "moments";
    view.playhead = 0;
    const m = obj(ms[view.moment]);
    flyTo(splineAt(s, m.dist_pct), 460);
    hudForMoment(s, m);
    drawDock();
    drawTimeline();
  }

  function selectCorner(i, duel) {
    const s = current();
    const cs = corners(s);
    if (cs.length === 0) return;
    view.corner = clamp(Math.trunc(num(i, 0)), 0, cs.length - 1);
    if (duel) view.duel = true;
    view.tab = "corners";
    view.playhead = 0;
    const c = obj(cs[view.corner]);
    flyTo(splineAt(s, (num(c.start_dist_pct, 0) + num(c.end_dist_pct, 0)) / 2), 360);
    hudForCorner(c);
    drawDock();
    drawTimeline();
  }

  // ---- Dock ------------------------------------------------------------------

  function metric(grid, label, value) {
    const cell = el("div", "metric");
    cell.appendChild(el("div", "metric-label", label));
    cell.appendChild(el("div", "metric-value", value));
    grid.appendChild(cell);
  }

  const signed = (v, digits) => (v >= 0 ? "+" : "") + v.toFixed(digits);

  // The page's own clip check: absolute https addresses and plain relative
  // paths that stay inside the bundle folder.
  function clipURLAllowed(raw) {
    if (typeof raw !== "string") return false;
    const t = raw.trim();
    if (!t) return false;
    const lower = t.toLowerCase();
    for (const bad of ["javascript:", "data:", "vbscript:", "file:"]) {
      if (lower.startsWith(bad)) return false;
    }
    if (t.includes("\\") || /^[a-z]:/i.test(t)) return false;
    // The URL parser silently drops tabs and line feeds inside a link and
    // control characters around it, so "/\t/host" would read as "//host"
    // only after the checks below had passed it.
    if (/[\u0000-\u001f\u007f]/.test(t)) return false;
    let url;
    try {
      url = new URL(t, document.baseURI);
    } catch (err) {
      return false;
    }
    if (!["https:", "http:", "file:"].includes(url.protocol)) return false;
    if (lower.startsWith("https://")) return true;
    if (/^[a-z][a-z0-9+.-]*:/i.test(t) || t.startsWith("//")) return false;
    if (t.split("/").includes("..")) return false;
    // The URL parser also treats an encoded "%2e%2e" as a parent step.
    return !t.split(/[?#]/)[0].split("/").some((seg) => {
      try {
        return decodeURIComponent(seg) === "..";
      } catch (err) {
        return true;
      }
    });
  }

  function drawClips(body, s, m) {
    const box = el("div", "clip-box");
    box.appendChild(el("div", "section-label", "Synced Replay Clip"));
    const clips = list(m.clips)
      .map((c) => ({ clip: obj(c) }))
      .filter((c) => clipURLAllowed(c.clip.url));
    if (clips.length === 0) {
      box.appendChild(
        el(
          "p",
          "card-note",
          "No MP4 clip attached for this moment yet. In Phase 2 local capture, UI-hidden Chase/Cockpit 6s clips sync directly with the 3D chevrons above."
        )
      );
      body.appendChild(box);
      return;
    }
    if (view.clip >= clips.length) view.clip = 0;
    const angles = el("div", "clip-angles");
    clips.forEach((c, pos) => {
      const b = el("button", "clip-angle" + (pos === view.clip ? " is-active" : ""), text(c.clip.angle) || "Angle " + (pos + 1));
      b.type = "button";
      b.addEventListener("click", () => {
        view.clip = pos;
        drawDock();
      });
      angles.appendChild(b);
    });
    box.appendChild(angles);
    const video = document.createElement("video");
    video.className = "clip-video";
    video.controls = true;
    video.muted = true;
    video.loop = true;
    video.preload = "metadata";
    video.setAttribute("playsinline", "");
    video.src = clips[view.clip].clip.url.trim();
    box.appendChild(video);
    body.appendChild(box);
  }

  function drawMoments(body, s) {
    const ms = moments(s);
    if (view.moment >= ms.length) view.moment = 0;
    body.appendChild(el("div", "section-label", "Detected Moments (" + ms.length + ")"));
    const listBox = el("div", "moment-list");
    ms.forEach((raw, i) => {
      const m = obj(raw);
      const item = el("button", "moment-item" + (i === view.moment ? " is-active" : ""));
      item.type = "button";
      item.style.setProperty("--kind", kindColor(m.kind));
      const row = el("div", "moment-row");
      const kind = el("span", "moment-kind", kindLabel(m.kind));
      kind.style.color = kindColor(m.kind);
      row.appendChild(kind);
      row.appendChild(el("span", "moment-where", "L" + num(m.lap, 0) + " \u00b7 " + Math.round(num(m.dist_pct, 0) * 100) + "%"));
      item.appendChild(row);
      item.appendChild(el("div", "moment-title", plainText(s, m.title)));
      item.addEventListener("click", () => selectMoment(i));
      listBox.appendChild(item);
    });
    if (ms.length === 0) body.appendChild(el("p", "card-note empty-note", "No moments were detected in this session."));
    body.appendChild(listBox);
    // The list scrolls on its own so the detail card stays in sight; keep the
    // active entry visible in it.
    const activeItem = listBox.children[view.moment];
    if (activeItem && listBox.scrollHeight > listBox.clientHeight) {
      listBox.scrollTop = Math.max(0, activeItem.offsetTop - (listBox.clientHeight - activeItem.offsetHeight) / 2);
    }
    if (ms.length === 0) return;

    const m = obj(ms[view.moment]);
    const card = el("div", "card moment-detail");
    card.appendChild(richText(el("h3", "detail-title"), s, m.title));
    card.appendChild(richText(el("p", "detail-breakdown"), s, m.ai_breakdown));
    const t = obj(m.telemetry);
    const grid = el("div", "metrics");
    metric(grid, "Speed", Math.round(num(t.speed_kph, 0)) + " km/h");
    if (isNum(t.brake_pct)) metric(grid, "Brake", Math.round(t.brake_pct) + "%");
    if (isNum(t.throttle_pct)) metric(grid, "Throttle", Math.round(t.throttle_pct) + "%");
    if (isNum(t.steering_deg)) metric(grid, "Steering", t.steering_deg.toFixed(1) + "\u00b0");
    if (isNum(t.gap_s)) metric(grid, "Gap", t.gap_s.toFixed(2) + " s");
    if (isNum(t.min_gap_m)) metric(grid, "Min Gap", t.min_gap_m.toFixed(1) + " m");
    if (isNum(t.delta_s)) metric(grid, "Pace Delta", signed(t.delta_s, 2) + " s");
    if (isNum(t.incident_delta) && t.incident_delta !== 0) metric(grid, "Incidents", "+" + t.incident_delta + "x");
    card.appendChild(grid);
    body.appendChild(card);
    drawClips(body, s, m);
  }

  function drawCorners(body, s) {
    const cs = corners(s);
    if (cs.length === 0) {
      const card = el("div", "card");
      card.appendChild(el("h3", "", "Corner Autopsy Unavailable"));
      card.appendChild(
        el(
          "p",
          "card-note",
          "This story was generated in .rpy-only fallback mode (no paired 60 Hz .ktb pedal/steering channels) or has fewer than 2 clean laps. Pair an .ktb file to unlock Top-3 bleeding corners and Best-vs-Typical 3D ghost duels."
        )
      );
      body.appendChild(card);
      return;
    }
    if (view.corner >= cs.length) view.corner = 0;
    body.appendChild(el("div", "section-label", "Top Bleeding Corners (" + cs.length + ")"));
    cs.forEach((raw, i) => {
      const c = obj(raw);
      const active = i === view.corner;
      const card = el("div", "card corner-card" + (active ? " is-active" : ""));
      const head = el("div", "corner-head");
      head.appendChild(el("span", "corner-name", text(c.corner)));
      head.appendChild(el("span", "loss-badge", "-" + num(c.total_loss_s, 0).toFixed(2) + "s total"));
      card.appendChild(head);
      card.appendChild(
        el(
          "div",
          "corner-note",
          "Avg -" + num(c.avg_loss_per_lap_s, 0).toFixed(2) + "s/lap across " + num(c.lap_count, 0) +
            " clean laps \u00b7 Best L" + num(c.best_lap, 0) + " vs Typical L" + num(c.typical_lap, 0)
        )
      );
      card.appendChild(richText(el("p", "corner-coaching"), s, c.ai_coaching));
      const duelOn = active && view.duel;
      const btn = el("button", "duel-btn" + (duelOn ? " is-active" : ""), duelOn ? "Ghost Duel Active" : "Launch 3D Ghost Duel");
      btn.type = "button";
      btn.addEventListener("click", (ev) => {
        ev.stopPropagation();
        selectCorner(i, true);
      });
      card.appendChild(btn);
      card.addEventListener("click", () => selectCorner(i, true));
      body.appendChild(card);
    });
    const c = obj(cs[view.corner]);
    const card = el("div", "card corner-telemetry");
    card.appendChild(el("h3", "", "Best vs Typical Telemetry"));
    const grid = el("div", "metrics");
    metric(grid, "Brake Delta", signed(num(c.brake_point_delta_m, 0), 1) + " m");
    metric(grid, "Throttle Delay", signed(num(c.throttle_pickup_delta_s, 0), 2) + " s");
    metric(grid, "Best Avg Brake", num(c.best_brake_pct, 0).toFixed(0) + "%");
    metric(grid, "Typ Avg Brake", num(c.typical_brake_pct, 0).toFixed(0) + "%");
    card.appendChild(grid);
    body.appendChild(card);
  }

  let dockTab = null;
  function drawDock() {
    const s = current();
    const body = $("dock-body");
    // Redrawing the same tab (a clip angle, a new selection) keeps the reader's
    // place instead of jumping back to the top.
    const keep = dockTab === view.tab ? body.scrollTop : 0;
    dockTab = view.tab;
    clear(body);
    $("tab-moments").classList.toggle("is-active", view.tab === "moments");
    $("tab-corners").classList.toggle("is-active", view.tab === "corners");
    $("tab-moments").setAttribute("aria-selected", String(view.tab === "moments"));
    $("tab-corners").setAttribute("aria-selected", String(view.tab === "corners"));
    if (view.tab === "corners") drawCorners(body, s);
    else drawMoments(body, s);
    body.scrollTop = keep;
  }

  // ---- Timeline ----------------------------------------------------------------

  const tooltip = $("tooltip");
  function showTooltip(message, x, y) {
    tooltip.textContent = message;
    tooltip.hidden = false;
    const w = tooltip.offsetWidth, h = tooltip.offsetHeight;
    const left = Math.min(x + 12, window.innerWidth - w - 4);
    const top = y + 12 + h > window.innerHeight ? y - h - 8 : y + 12;
    tooltip.style.left = Math.max(4, left) + "px";
    tooltip.style.top = Math.max(4, top) + "px";
  }
  function hideTooltip() {
    tooltip.hidden = true;
  }
  const momentTip = (s, m) => kindLabel(m.kind) + " \u00b7 L" + num(m.lap, 0) + ": " + plainText(s, m.title);

  function drawTimeline() {
    const s = current();
    const chart = $("tension-svg");
    clear(chart);
    const points = list(s.tension).map(obj);
    if (points.length === 0) {
      $("tension-meta").textContent = "No tension series";
      return;
    }
    $("tension-meta").textContent =
      points.length + (points.length === 1 ? " lap" : " laps") + " \u00b7 Click any marker to fly 3D camera";
    const W = 1000, H = 84, MX = 24, MY = 12;
    const t0 = num(points[0].session_time_s, 0);
    const t1 = Math.max(t0 + 1, num(points[points.length - 1].session_time_s, 0));
    const xOf = (t) => MX + clamp((num(t, t0) - t0) / (t1 - t0), 0, 1) * (W - 2 * MX);
    const yOf = (v) => MY + (1 - clamp(num(v, 0), 0, 1)) * (H - 2 * MY);
    const flat = { "vector-effect": "non-scaling-stroke" };

    for (const g of [0.25, 0.5, 0.75]) {
      chart.appendChild(svg("line", { class: "tl-guide", x1: MX, x2: W - MX, y1: yOf(g), y2: yOf(g), ...flat }));
    }
    const coords = points.map((p) => [xOf(p.session_time_s), yOf(p.tension)]);
    const line = coords.map((c, i) => (i === 0 ? "M" : "L") + c[0].toFixed(2) + " " + c[1].toFixed(2)).join(" ");
    const base = (H - MY).toFixed(2);
    const area = line + " L" + coords[coords.length - 1][0].toFixed(2) + " " + base + " L" + coords[0][0].toFixed(2) + " " + base + " Z";
    chart.appendChild(svg("path", { class: "tl-area", d: area }));
    chart.appendChild(svg("path", { class: "tl-curve", d: line, ...flat }));
    for (const p of points) {
      if (p.incident === true) {
        chart.appendChild(svg("rect", { class: "tl-pip", x: xOf(p.session_time_s) - 2.5, y: H - 7, width: 5, height: 6 }));
      }
    }
    const ms = moments(s);
    ms.forEach((raw, i) => {
      const m = obj(raw);
      const active = i === view.moment && !view.duel;
      const x = xOf(m.session_time_s);
      const color = kindColor(m.kind);
      const g = svg("g", { class: "tl-marker" + (active ? " is-active" : ""), "data-index": i });
      g.appendChild(svg("rect", { class: "tl-hit", x: x - 8, y: 0, width: 16, height: H }));
      g.appendChild(svg("line", {
        x1: x, x2: x, y1: 10, y2: H - MY, stroke: color, "stroke-width": active ? 2 : 1,
        "stroke-opacity": active ? 0.95 : 0.5, ...flat,
      }));
      // A zero-length round-capped stroke stays a circle when the chart stretches.
      g.appendChild(svg("path", {
        d: "M" + x.toFixed(2) + " 10 h0.01", stroke: color, "stroke-linecap": "round",
        "stroke-width": active ? 11 : 7, "stroke-opacity": active ? 1 : 0.7, ...flat,
      }));
      g.addEventListener("click", () => selectMoment(i));
      g.addEventListener("mousemove", (ev) => showTooltip(momentTip(s, m), ev.clientX, ev.clientY));
      g.addEventListener("mouseleave", hideTooltip);
      chart.appendChild(g);
    });
  }

  // ---- Scene -------------------------------------------------------------------

  const canvas = $("scene");
  const ctx = canvas.getContext("2d");

  let labelBoxes = [];

  function chevron(at, toward, color, label, w, h) {
    const a = project(at, w, h);
    if (!a) return;
    const b = toward ? project(toward, w, h) : null;
    let angle = -Math.PI / 2;
    if (b && (Math.abs(b.x - a.x) > 0.01 || Math.abs(b.y - a.y) > 0.01)) angle = Math.atan2(b.y - a.y, b.x - a.x);
    const size = clamp(11 * Math.sqrt(Math.max(0.4, a.scale)), 7, 15);
    ctx.save();
    ctx.translate(a.x, a.y);
    ctx.rotate(angle);
    ctx.shadowColor = color;
    ctx.shadowBlur = 14;
    ctx.fillStyle = color;
    ctx.strokeStyle = "rgba(11,15,23,0.9)";
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    ctx.moveTo(size, 0);
    ctx.lineTo(-size * 0.75, size * 0.7);
    ctx.lineTo(-size * 0.35, 0);
    ctx.lineTo(-size * 0.75, -size * 0.7);
    ctx.closePath();
    ctx.fill();
    ctx.shadowBlur = 0;
    ctx.stroke();
    ctx.restore();
    if (label) {
      ctx.font = "600 11px ui-monospace, SFMono-Regular, Menlo, Consolas, monospace";
      const tw = ctx.measureText(label).width;
      const bx = a.x - tw / 2 - 5;
      let by = a.y - size - 22;
      // Cars side by side would stack their labels on one spot; lift a label
      // until it is clear of those already drawn this frame.
      const overlaps = (y) => labelBoxes.some((r) => bx < r.x + r.w && r.x < bx + tw + 10 && y < r.y + r.h && r.y < y + 16);
      for (let tries = 0; tries < 6 && overlaps(by); tries++) by -= 19;
      labelBoxes.push({ x: bx, y: by, w: tw + 10, h: 16 });
      if (by < a.y - size - 22) {
        ctx.strokeStyle = color;
        ctx.globalAlpha = 0.6;
        ctx.lineWidth = 1;
        ctx.beginPath();
        ctx.moveTo(a.x, a.y - size);
        ctx.lineTo(a.x, by + 16);
        ctx.stroke();
        ctx.globalAlpha = 1;
      }
      ctx.fillStyle = "rgba(11,15,23,0.88)";
      ctx.strokeStyle = color;
      ctx.lineWidth = 1;
      roundRect(bx, by, tw + 10, 16, 4);
      ctx.fill();
      ctx.stroke();
      ctx.fillStyle = "#e6edf3";
      ctx.textAlign = "center";
      ctx.textBaseline = "middle";
      ctx.fillText(label, a.x, by + 8.5);
    }
  }

  function roundRect(x, y, w, h, r) {
    ctx.beginPath();
    ctx.moveTo(x + r, y);
    ctx.arcTo(x + w, y, x + w, y + h, r);
    ctx.arcTo(x + w, y + h, x, y + h, r);
    ctx.arcTo(x, y + h, x, y, r);
    ctx.arcTo(x, y, x + w, y, r);
    ctx.closePath();
  }

  function strokePath(pts, w, h, color, width) {
    ctx.strokeStyle = color;
    ctx.lineWidth = width;
    ctx.beginPath();
    let open = false;
    for (const p of pts) {
      const q = project(p, w, h);
      if (!q) {
        open = false;
        continue;
      }
      if (open) ctx.lineTo(q.x, q.y);
      else ctx.moveTo(q.x, q.y);
      open = true;
    }
    ctx.stroke();
  }

  function drawGhostDuel(s, w, h) {
    const c = obj(corners(s)[view.corner]);
    const gp = obj(c.ghost_paths);
    const best = list(gp.best).map((g) => point3(obj(g).point)).filter(Boolean);
    const typical = list(gp.typical).map((g) => point3(obj(g).point)).filter(Boolean);
    ctx.lineCap = "round";
    ctx.lineJoin = "round";
    ctx.shadowBlur = 10;
    for (const [path, color] of [[typical, TYPICAL_COLOR], [best, BEST_COLOR]]) {
      if (path.length < 2) continue;
      ctx.shadowColor = color;
      strokePath(path, w, h, color, 4);
    }
    ctx.shadowBlur = 0;
    const place = (path, color, label) => {
      if (path.length < 2) return;
      const i = Math.floor(view.playhead * (path.length - 1));
      const next = i + 1 < path.length ? path[i + 1] : null;
      // At the last sample point along the final segment's direction.
      if (next) chevron(path[i], next, color, label, w, h);
      else chevron(path[i], mirror(path[i - 1], path[i]), color, label, w, h);
    };
    place(typical, TYPICAL_COLOR, "Typ L" + num(c.typical_lap, 0));
    place(best, BEST_COLOR, "Best L" + num(c.best_lap, 0));
  }

  const mirror = (from, at) => [2 * at[0] - from[0], 2 * at[1] - from[1], 2 * at[2] - from[2]];

  function trailColor(frame) {
    if (num(frame.brake_pct, 0) >= 30) return TRAIL_BRAKE;
    if (num(frame.throttle_pct, 0) >= 60) return TRAIL_THROTTLE;
    return TRAIL_COAST;
  }

  function drawPathWindow(s, w, h) {
    const m = obj(moments(s)[view.moment]);
    const pw = obj(m.path_window);
    const frames = list(pw.frames).map(obj);
    if (frames.length === 0) return;
    ctx.lineCap = "round";
    ctx.lineJoin = "round";
    ctx.lineWidth = 6;
    let prev = null;
    for (const f of frames) {
      const p = point3(obj(f.pos)["{{SELF}}"]);
      const q = p ? project(p, w, h) : null;
      if (q && prev) {
        ctx.strokeStyle = trailColor(f);
        ctx.beginPath();
        ctx.moveTo(prev.x, prev.y);
        ctx.lineTo(q.x, q.y);
        ctx.stroke();
      }
      prev = q;
    }
    const i = Math.min(frames.length - 1, Math.floor(view.playhead * frames.length));
    for (const tokenRaw of list(pw.cars)) {
      const token = text(tokenRaw);
      const at = point3(obj(frames[i].pos)[token]);
      if (!at) continue;
      let toward = i + 1 < frames.length ? point3(obj(frames[i + 1].pos)[token]) : null;
      if (!toward && i > 0) {
        const back = point3(obj(frames[i - 1].pos)[token]);
        if (back) toward = mirror(back, at);
      }
      const actor = actorFor(s, token);
      const color = colorOr(actor && actor.color, DEFAULT_COLOR);
      const label = actor && text(actor.car_num) ? "#" + text(actor.car_num) : token;
      chevron(at, toward, color, label, w, h);
    }
  }

  function drawPins(s, w, h) {
    view.pins = [];
    const ms = moments(s);
    ms.forEach((raw, i) => {
      const m = obj(raw);
      const base = splineAt(s, m.dist_pct);
      const top = [base[0], base[1] + 42, base[2]];
      const a = project(base, w, h), b = project(top, w, h);
      if (!a || !b) return;
      const color = kindColor(m.kind);
      const active = i === view.moment && !view.duel;
      const r = active ? 11 : i === view.hoverPin ? 10 : 7.5;
      ctx.strokeStyle = color;
      ctx.globalAlpha = 0.8;
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      ctx.moveTo(a.x, a.y);
      ctx.lineTo(b.x, b.y);
      ctx.stroke();
      ctx.globalAlpha = 1;
      ctx.beginPath();
      ctx.arc(a.x, a.y, 2.5, 0, Math.PI * 2);
      ctx.fillStyle = color;
      ctx.fill();
      ctx.beginPath();
      ctx.arc(b.x, b.y, r, 0, Math.PI * 2);
      if (active) {
        ctx.shadowColor = color;
        ctx.shadowBlur = 16;
        ctx.fillStyle = color;
      } else {
        ctx.fillStyle = "#121926";
      }
      ctx.fill();
      ctx.shadowBlur = 0;
      ctx.lineWidth = 2;
      ctx.strokeStyle = color;
      ctx.stroke();
      ctx.fillStyle = active ? "#0b0f17" : "#e6edf3";
      ctx.font = "700 " + (active ? 11 : 9.5) + "px system-ui, sans-serif";
      ctx.textAlign = "center";
      ctx.textBaseline = "middle";
      ctx.fillText(String(i + 1), b.x, b.y + 0.5);
      view.pins.push({ index: i, x: b.x, y: b.y, r: r + 5 });
    });
  }

  function drawScene(w, h) {
    const s = current();
    const pts = splinePoints(s);
    const b = bounds(s);
    ctx.clearRect(0, 0, w, h);
    labelBoxes = [];

    // Ground grid.
    const gy = Math.min(-28, b.minY - 28);
    ctx.strokeStyle = "rgba(88,166,255,0.11)";
    ctx.lineWidth = 1;
    ctx.beginPath();
    for (let o = -980; o <= 980; o += 140) {
      segmentTo([b.cx + o, gy, b.cz - 980], [b.cx + o, gy, b.cz + 980], w, h);
      segmentTo([b.cx - 980, gy, b.cz + o], [b.cx + 980, gy, b.cz + o], w, h);
    }
    ctx.stroke();
    // Fade the grid out towards the edges of the view.
    const fade = ctx.createRadialGradient(w / 2, h / 2, Math.min(w, h) * 0.2, w / 2, h / 2, Math.max(w, h) * 0.62);
    fade.addColorStop(0, "rgba(0,0,0,0)");
    fade.addColorStop(1, "rgba(0,0,0,1)");
    ctx.globalCompositeOperation = "destination-out";
    ctx.fillStyle = fade;
    ctx.fillRect(0, 0, w, h);
    ctx.globalCompositeOperation = "source-over";

    if (pts.length > 1) {
      const k = Math.max(1, Math.floor(pts.length / 26));
      ctx.strokeStyle = "rgba(88,166,255,0.22)";
      ctx.lineWidth = 1;
      ctx.beginPath();
      for (let i = 0; i < pts.length; i += k) {
        const a = project(pts[i], w, h), c = project([pts[i][0], gy, pts[i][2]], w, h);
        if (a && c) {
          ctx.moveTo(a.x, a.y);
          ctx.lineTo(c.x, c.y);
        }
      }
      ctx.stroke();
      ctx.lineCap = "round";
      ctx.lineJoin = "round";
      const ring = pts.concat([pts[0]]);
      // The outline's shadow on the ground gives the diorama its depth.
      ctx.lineCap = "round";
      ctx.lineJoin = "round";
      strokePath(ring.map((p) => [p[0], gy, p[2]]), w, h, "rgba(4,8,16,0.55)", 12);
      // During a ghost duel the track steps back so the two passes stand out.
      const duel = view.duel && corners(s)[view.corner];
      strokePath(ring, w, h, "#1b3356", 14);
      ctx.globalAlpha = duel ? 0.45 : 1;
      ctx.shadowColor = "rgba(121,192,255,0.6)";
      ctx.shadowBlur = duel ? 0 : 8;
      strokePath(ring, w, h, "#79c0ff", 3);
      ctx.shadowBlur = 0;
      ctx.globalAlpha = 1;
    }

    ctx.font = "600 10px ui-monospace, SFMono-Regular, Menlo, Consolas, monospace";
    ctx.textAlign = "left";
    ctx.textBaseline = "middle";
    for (const raw of list(obj(s.track_spline).sectors)) {
      const sec = obj(raw);
      const q = project(splineAt(s, sec.dist_pct), w, h);
      if (!q) continue;
      ctx.beginPath();
      ctx.arc(q.x, q.y, 4, 0, Math.PI * 2);
      ctx.fillStyle = "#e6edf3";
      ctx.fill();
      ctx.lineWidth = 1.5;
      ctx.strokeStyle = "#0b0f17";
      ctx.stroke();
      const name = text(sec.name);
      if (name) {
        ctx.fillStyle = "rgba(139,154,178,0.85)";
        ctx.fillText(name.length > 24 ? name.slice(0, 23) + "\u2026" : name, q.x + 8, q.y + 9);
      }
    }

    if (view.duel && corners(s)[view.corner]) drawGhostDuel(s, w, h);
    else if (moments(s).length > 0) drawPathWindow(s, w, h);

    drawPins(s, w, h);
  }

  let lastTime = null;
  let framesDrawn = 0;
  let shownPercent = -1;
  let shownDuel = null;
  function frame(now) {
    const dt = lastTime === null ? 0 : Math.min(0.1, Math.max(0, (now - lastTime) / 1000));
    lastTime = now;
    const dpr = Math.min(2, window.devicePixelRatio || 1);
    const rect = canvas.getBoundingClientRect();
    const w = Math.max(100, rect.width), h = Math.max(100, rect.height);
    const pw = Math.round(w * dpr), ph = Math.round(h * dpr);
    if (canvas.width !== pw || canvas.height !== ph) {
      canvas.width = pw;
      canvas.height = ph;
    }
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    for (const key of ["yaw", "pitch", "dist", "tx", "ty", "tz"]) {
      view.cam[key] += (view.goal[key] - view.cam[key]) * 0.08;
    }
    drawScene(w, h);
    framesDrawn++;

    if (view.playing) {
      const windowLen = view.duel ? 4.5 : 6.0;
      view.playhead = (view.playhead + (dt * view.speed) / windowLen) % 1;
    }
    const pct = Math.round(view.playhead * 100);
    if (pct !== shownPercent || view.duel !== shownDuel) {
      shownPercent = pct;
      shownDuel = view.duel;
      $("play-scrub").value = String(pct);
      $("play-label").textContent = (view.duel ? "Duel " : "") + pct + "%";
    }
    requestAnimationFrame(frame);
  }

  // ---- Controls and pointer ------------------------------------------------------

  function bindControls() {
    $("btn-play").addEventListener("click", () => {
      view.playing = !view.playing;
      $("btn-play").textContent = view.playing ? "Pause" : "Play";
    });
    $("btn-speed").addEventListener("click", () => {
      view.speed = view.speed === 1 ? 2 : view.speed === 2 ? 0.5 : 1;
      $("btn-speed").textContent = view.speed + "x";
    });
    $("btn-reset").addEventListener("click", resetCamera);
    $("play-scrub").addEventListener("input", (ev) => {
      view.playing = false;
      $("btn-play").textContent = "Play";
      view.playhead = clamp(Number(ev.target.value) / 100, 0, 1);
    });
    const switchMode = (mode) => {
      if (!stories[mode]) return;
      view.mode = mode;
      hideTooltip();
      drawHeader();
      drawDock();
      drawTimeline();
      refreshHUD();
    };
    $("btn-private").addEventListener("click", () => switchMode("private"));
    $("btn-public").addEventListener("click", () => switchMode("public"));
    $("tab-moments").addEventListener("click", () => {
      view.tab = "moments";
      view.duel = false;
      drawDock();
      drawTimeline();
      refreshHUD();
    });
    $("tab-corners").addEventListener("click", () => {
      view.tab = "corners";
      drawDock();
      drawTimeline();
    });

    const pinAt = (x, y) => {
      for (let i = view.pins.length - 1; i >= 0; i--) {
        const p = view.pins[i];
        if ((x - p.x) ** 2 + (y - p.y) ** 2 <= p.r * p.r) return p.index;
      }
      return -1;
    };
    const local = (ev) => {
      const r = canvas.getBoundingClientRect();
      return [ev.clientX - r.left, ev.clientY - r.top];
    };
    canvas.addEventListener("pointerdown", (ev) => {
      const [x, y] = local(ev);
      if (ev.button === 0 && !ev.shiftKey) {
        const hit = pinAt(x, y);
        if (hit >= 0) {
          selectMoment(hit);
          return;
        }
      }
      view.drag = true;
      view.pan = ev.shiftKey || ev.button === 2;
      view.lastX = ev.clientX;
      view.lastY = ev.clientY;
      canvas.classList.add("is-dragging");
      try {
        canvas.setPointerCapture(ev.pointerId);
      } catch (err) {
        // The pointer may already be gone; dragging still works without capture.
      }
    });
    canvas.addEventListener("pointermove", (ev) => {
      if (view.drag) {
        const dx = ev.clientX - view.lastX, dy = ev.clientY - view.lastY;
        view.lastX = ev.clientX;
        view.lastY = ev.clientY;
        if (view.pan) {
          const k = 0.0012 * view.goal.dist;
          const cy = Math.cos(view.cam.yaw), sy = Math.sin(view.cam.yaw);
          // Screen right is (cos yaw, -sin yaw) on the ground, screen up is
          // (sin yaw, cos yaw); the target moves against the drag.
          view.goal.tx += (-dx * cy + dy * sy) * k;
          view.goal.tz += (dx * sy + dy * cy) * k;
        } else {
          view.goal.yaw += 0.007 * dx;
          view.goal.pitch = clamp(view.goal.pitch + 0.007 * dy, 0.16, 1.42);
        }
        return;
      }
      const [x, y] = local(ev);
      const hit = pinAt(x, y);
      view.hoverPin = hit;
      canvas.classList.toggle("is-over-pin", hit >= 0);
      if (hit >= 0) {
        const s = current();
        showTooltip(momentTip(s, obj(moments(s)[hit])), ev.clientX, ev.clientY);
      } else {
        hideTooltip();
      }
    });
    const endDrag = () => {
      view.drag = false;
      view.pan = false;
      canvas.classList.remove("is-dragging");
    };
    canvas.addEventListener("pointerup", endDrag);
    canvas.addEventListener("pointercancel", endDrag);
    canvas.addEventListener("pointerleave", () => {
      view.hoverPin = -1;
      canvas.classList.remove("is-over-pin");
      hideTooltip();
    });
    canvas.addEventListener(
      "wheel",
      (ev) => {
        ev.preventDefault();
        if (ev.deltaY === 0) return;
        view.goal.dist = clamp(view.goal.dist * (ev.deltaY > 0 ? 1.1 : 0.9), 180, 2600);
      },
      { passive: false }
    );
    canvas.addEventListener("contextmenu", (ev) => ev.preventDefault());
  }

  // ---- Start -------------------------------------------------------------------

  function start() {
    if (!stories.private && !stories.public) {
      document.body.appendChild(el("div", "no-data", "No lapwright data embedded."));
      return;
    }
    resetCamera();
    drawHeader();
    const s = current();
    const ms = moments(s);
    if (ms.length > 0) hudForMoment(s, obj(ms[0]));
    drawDock();
    drawTimeline();
    bindControls();
    exposeSnapshot();
    requestAnimationFrame(frame);
  }

  // A read-only snapshot for automation (browser tests, benchmarks): where
  // the pins are drawn and what is selected. Nothing here changes the page.
  function exposeSnapshot() {
    const snapshot = Object.freeze({
      pins: () => view.pins.map((p) => ({ index: p.index, x: p.x, y: p.y, r: p.r })),
      state: () => ({
        mode: view.mode,
        tab: view.tab,
        moment: view.moment,
        corner: view.corner,
        clip: view.clip,
        duel: view.duel,
        playing: view.playing,
        speed: view.speed,
        playhead: view.playhead,
        frames: framesDrawn,
        goal: { ...view.goal },
      }),
    });
    Object.defineProperty(window, "__lapwrightViewer", { value: snapshot });
  }

  start();
})();
