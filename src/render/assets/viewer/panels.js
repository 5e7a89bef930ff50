// Storyboard viewer, panels: selection, the moment and corner dock, the
// tooltip and the tension timeline (joined into one script; see core.js).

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
    if (view.tab === "laps" && !lapDoc) view.tab = "moments";
    for (const tab of ["moments", "corners", "laps"]) {
      $("tab-" + tab).classList.toggle("is-active", view.tab === tab);
      $("tab-" + tab).setAttribute("aria-selected", String(view.tab === tab));
    }
    // The traces want more width than a list of moments.
    $("app").classList.toggle("laps-open", view.tab === "laps");
    if (view.tab === "corners") drawCorners(body, s);
    else if (view.tab === "laps") drawLaps(body, s);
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

