// Storyboard viewer, core: story data, view state, DOM helpers, identity
// tokens, header and HUD. The files of viewer/ are joined at build time, in
// the order src/render/CMakeLists.txt lists them, into the page's one script:
// one function scope, opened here and closed in main.js.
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

