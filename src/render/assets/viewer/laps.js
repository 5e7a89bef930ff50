// Storyboard viewer, laps: the lap table, the traces of one lap over a
// reference lap with the delta-time strip, the place chart, the cursor shared
// with the 3D track, the arrow keys and the CSV export (joined into one
// script; see core.js). Without a readable lap-data element none of it shows.

  // ---- Lap document ----------------------------------------------------------

  const LAP_CHANNELS = ["elapsed_s", "speed_kph", "throttle_pct", "brake_pct", "steering_deg"];

  // The document as the page uses it: columns of the wrong length count as
  // missing, and everything else falls back to nothing rather than failing.
  function readLapDoc() {
    const raw = readStory("lap-data");
    if (!raw || !Array.isArray(raw.laps)) return null;
    const samples = Math.trunc(num(raw.samples, 0));
    if (samples < 2) return null;
    const laps = raw.laps.map((r) => {
      const lap = obj(r);
      const trace = obj(lap.trace);
      const columns = {};
      for (const key of LAP_CHANNELS) {
        const c = trace[key];
        columns[key] = Array.isArray(c) && c.length === samples ? c.map((v) => (isNum(v) ? v : null)) : null;
      }
      return {
        lap: num(lap.lap, 0),
        time: isNum(lap.lap_time_s) ? lap.lap_time_s : null,
        sectors: list(lap.sector_times_s).map((v) => (isNum(v) ? v : null)),
        position: isNum(lap.position) && lap.position >= 1 ? lap.position : null,
        pit: lap.pit === true,
        incidents: num(lap.incidents, 0),
        clean: lap.clean === true,
        partial: lap.partial === true,
        trace: columns,
      };
    });
    if (laps.length === 0) return null;
    const bestNo = isNum(raw.best_lap) ? raw.best_lap : null;
    const best = laps.findIndex((l) => l.lap === bestNo && l.clean && !l.partial && l.time !== null);
    return {
      samples,
      length: num(raw.track_length_m, 0) > 0 ? raw.track_length_m : 4000,
      sectors: list(raw.sectors).map((s, i) => text(obj(s).name) || "S" + (i + 1)),
      best: best >= 0 ? best : null,
      start: isNum(raw.start_position) && raw.start_position >= 1 ? raw.start_position : null,
      laps,
    };
  }

  const lapDoc = readLapDoc();
  const lapView = { sel: 0, ref: null, cursor: null, marker: null, charts: [] };

  const fullLap = (l) => !l.partial && l.time !== null && l.trace.elapsed_s !== null;

  // The reference is the best clean lap, else the fastest full one; the lap
  // shown first against it is the typical one (the median of the other clean
  // full laps), so the delta strip says something from the start.
  function initialLaps(doc) {
    const full = doc.laps.map((l, i) => i).filter((i) => fullLap(doc.laps[i]));
    let ref = doc.best;
    if (ref === null && full.length > 0) ref = full.reduce((a, b) => (doc.laps[b].time < doc.laps[a].time ? b : a));
    const others = full.filter((i) => i !== ref && doc.laps[i].clean);
    const pool = others.length > 0 ? others : full.filter((i) => i !== ref);
    let sel = 0;
    if (pool.length > 0) {
      const byTime = [...pool].sort((a, b) => doc.laps[a].time - doc.laps[b].time);
      sel = byTime[Math.floor(byTime.length / 2)];
    } else if (ref !== null) {
      sel = ref;
    }
    return { sel, ref };
  }
  if (lapDoc) Object.assign(lapView, initialLaps(lapDoc));

  // 1:52.347 as racers write it; under a minute 52.347.
  function lapTime(t) {
    if (!isNum(t) || t < 0) return "\u2014";
    const ms = Math.round(t * 1000);
    const m = Math.floor(ms / 60000);
    const s = Math.floor((ms % 60000) / 1000);
    const frac = String(ms % 1000).padStart(3, "0");
    return m > 0 ? m + ":" + String(s).padStart(2, "0") + "." + frac : s + "." + frac;
  }
  const signedTime = (v) => (v >= 0 ? "+" : "\u2212") + Math.abs(v).toFixed(3);

  // ---- Selection -----------------------------------------------------------

  function selectLap(i) {
    if (!lapDoc) return;
    lapView.sel = clamp(Math.trunc(num(i, 0)), 0, lapDoc.laps.length - 1);
    drawDock();
  }

  function setReference(i) {
    if (!lapDoc) return;
    lapView.ref = i === null ? null : clamp(Math.trunc(num(i, 0)), 0, lapDoc.laps.length - 1);
    drawDock();
  }

  // Fraction of the lap under the cursor, or null; moves the cursor on every
  // trace at once and the marker on the track at the next frame.
  function setLapCursor(g) {
    lapView.cursor = g === null ? null : clamp(g, 0, 1);
    updateLapCursor();
  }

  // ---- Delta ------------------------------------------------------------------

  // Selected minus reference, cumulative along the lap, from the first point
  // both laps cover (the line for full laps), null where either lacks time.
  function deltaSeries(sel, ref) {
    const a = sel.trace.elapsed_s, b = ref.trace.elapsed_s;
    if (!a || !b) return null;
    const out = new Array(a.length).fill(null);
    let a0 = null, b0 = null;
    for (let i = 0; i < a.length; i++) {
      if (a[i] === null || b[i] === null) continue;
      if (a0 === null) {
        a0 = a[i];
        b0 = b[i];
      }
      out[i] = a[i] - a0 - (b[i] - b0);
    }
    return out;
  }

  // ---- Charts -------------------------------------------------------------------

  const CW = 1000;
  const SEL_COLOR = "#58a6ff";
  const REF_COLOR = "#8b9ab2";

  function pathOf(values, yOf) {
    const n = values.length;
    let d = "";
    let open = false;
    for (let i = 0; i < n; i++) {
      const v = values[i];
      if (v === null) {
        open = false;
        continue;
      }
      d += (open ? "L" : "M") + ((i / (n - 1)) * CW).toFixed(1) + " " + yOf(v).toFixed(1);
      open = true;
    }
    return d;
  }

  function range(columns, fixed) {
    if (fixed) return fixed;
    let lo = Infinity, hi = -Infinity;
    for (const c of columns) {
      if (!c) continue;
      for (const v of c) {
        if (v === null) continue;
        if (v < lo) lo = v;
        if (v > hi) hi = v;
      }
    }
    if (lo === Infinity) return [0, 1];
    return lo === hi ? [lo - 1, hi + 1] : [lo, hi];
  }

  function shadeZones(chart, s, H) {
    for (const raw of corners(s)) {
      const c = obj(raw);
      const a = clamp(num(c.start_dist_pct, 0), 0, 1), b = clamp(num(c.end_dist_pct, 0), 0, 1);
      if (b <= a) continue;
      chart.appendChild(svg("rect", { class: "trace-zone", x: a * CW, y: 0, width: (b - a) * CW, height: H }));
    }
  }

  // One chart: a label row with the values under the cursor, and an SVG that
  // stretches to the panel's width (lines keep their width).
  function traceChart(box, s, opts) {
    const H = opts.height || 64;
    const wrap = el("div", "trace " + opts.cls);
    const head = el("div", "trace-head");
    head.appendChild(el("span", "trace-name", opts.label));
    const readout = el("span", "trace-readout");
    head.appendChild(readout);
    wrap.appendChild(head);
    const chart = svg("svg", { class: "trace-svg", viewBox: "0 0 " + CW + " " + H, preserveAspectRatio: "none" });
    chart.style.height = H + "px";
    shadeZones(chart, s, H);
    const [lo, hi] = range(opts.columns, opts.fixed);
    const pad = (hi - lo) * 0.06;
    const yOf = (v) => H - 2 - ((v - (lo - pad)) / (hi - lo + 2 * pad)) * (H - 4);
    const flat = { "vector-effect": "non-scaling-stroke" };
    if (opts.zero) chart.appendChild(svg("line", { class: "trace-zero", x1: 0, x2: CW, y1: yOf(0), y2: yOf(0), ...flat }));
    opts.draw(chart, yOf, flat);
    const cursor = svg("line", { class: "trace-cursor", x1: -10, x2: -10, y1: 0, y2: H, ...flat });
    chart.appendChild(cursor);
    const pick = (ev) => {
      const r = chart.getBoundingClientRect();
      if (r.width > 0) setLapCursor((ev.clientX - r.left) / r.width);
    };
    chart.addEventListener("pointermove", pick);
    chart.addEventListener("pointerdown", pick);
    wrap.appendChild(chart);
    box.appendChild(wrap);
    lapView.charts.push({ cursor, readout, values: opts.readout });
  }

  function channelChart(box, s, sel, ref, key, label, unit, fixed, digits) {
    const a = sel.trace[key], b = ref ? ref.trace[key] : null;
    if (!a && !b) return;
    traceChart(box, s, {
      cls: "trace-" + key,
      label: label + " (" + unit + ")",
      columns: [a, b],
      fixed,
      zero: key === "steering_deg",
      draw(chart, yOf, flat) {
        if (b) chart.appendChild(svg("path", { class: "trace-ref", d: pathOf(b, yOf), ...flat }));
        if (a) chart.appendChild(svg("path", { class: "trace-sel", d: pathOf(a, yOf), ...flat }));
      },
      readout(i) {
        const fmt = (c) => (c && c[i] !== null ? c[i].toFixed(digits) : "\u2014");
        return fmt(a) + (ref ? " / " + fmt(b) : "") + " " + unit;
      },
    });
  }

  // Whether the delta rises (true), falls (false) or holds (null) around
  // sample i: over a few samples either side and beyond the millisecond
  // rounding of the times, so that rounding noise never flips the colour.
  const DELTA_SPAN = 3;
  const DELTA_EPS = 0.004;
  function deltaTrend(delta, i) {
    const lo = delta[Math.max(0, i - DELTA_SPAN)], hi = delta[Math.min(delta.length - 1, i + DELTA_SPAN)];
    if (lo === null || hi === null) return null;
    if (hi - lo > DELTA_EPS) return true;
    if (lo - hi > DELTA_EPS) return false;
    return null;
  }

  // The delta strip: one path per run of gaining (delta falling, green),
  // losing (delta rising, red) or even points, each tagged with the samples
  // it runs between.
  function deltaChart(box, s, delta) {
    traceChart(box, s, {
      cls: "trace-delta",
      label: "Delta (s)",
      columns: [delta],
      fixed: (() => {
        let m = 0.1;
        for (const v of delta) if (v !== null) m = Math.max(m, Math.abs(v));
        return [-m, m];
      })(),
      zero: true,
      height: 72,
      draw(chart, yOf, flat) {
        const n = delta.length;
        const x = (i) => ((i / (n - 1)) * CW).toFixed(1);
        let run = null;
        const flush = () => {
          if (run && run.to > run.from) {
            chart.appendChild(svg("path", {
              class: run.lose === true ? "delta-lose" : run.lose === false ? "delta-gain" : "delta-even",
              d: run.d,
              "data-from": run.from,
              "data-to": run.to,
              ...flat,
            }));
          }
          run = null;
        };
        for (let i = 1; i < n; i++) {
          const p = delta[i - 1], q = delta[i];
          if (p === null || q === null) {
            flush();
            continue;
          }
          const lose = deltaTrend(delta, i);
          if (run && run.lose !== lose) flush();
          if (!run) run = { lose, from: i - 1, to: i - 1, d: "M" + x(i - 1) + " " + yOf(p).toFixed(1) };
          run.d += "L" + x(i) + " " + yOf(q).toFixed(1);
          run.to = i;
        }
        flush();
      },
      readout(i) {
        return delta[i] === null ? "\u2014" : signedTime(delta[i]) + " s";
      },
    });
  }

  function updateLapCursor() {
    if (!lapDoc) return;
    const g = lapView.cursor;
    const i = g === null ? null : Math.round(g * (lapDoc.samples - 1));
    for (const c of lapView.charts) {
      if (!c.cursor.isConnected) continue;
      const x = g === null ? -10 : g * CW;
      c.cursor.setAttribute("x1", x);
      c.cursor.setAttribute("x2", x);
      c.readout.textContent = i === null ? "" : c.values(i);
    }
    const where = $("lap-cursor-at");
    if (where) {
      where.textContent =
        g === null ? "Hover a trace or the track" : Math.round(g * lapDoc.length) + " m \u00b7 " + Math.round(g * 100) + "%";
    }
  }

  // ---- Place chart ------------------------------------------------------------------

  function placeChart(box) {
    const pts = [];
    if (lapDoc.start !== null) pts.push({ x: 0, p: lapDoc.start, i: -1 });
    lapDoc.laps.forEach((l, i) => {
      if (l.position !== null) pts.push({ x: i + 1, p: l.position, i });
    });
    const card = el("div", "card place-card");
    card.appendChild(el("div", "section-label", "Place by Lap"));
    if (pts.length === 0) {
      card.appendChild(el("p", "card-note", "No race positions in this recording."));
      box.appendChild(card);
      return;
    }
    const W = CW, H = 90, M = 8;
    const worst = Math.max(...pts.map((q) => q.p));
    const xOf = (x) => M + (x / Math.max(1, lapDoc.laps.length)) * (W - 2 * M);
    const yOf = (p) => M + (worst === 1 ? 0 : ((p - 1) / (worst - 1)) * (H - 2 * M));
    const chart = svg("svg", { class: "place-svg", viewBox: "0 0 " + W + " " + H, preserveAspectRatio: "none" });
    const flat = { "vector-effect": "non-scaling-stroke" };
    let d = "";
    pts.forEach((q, k) => {
      // A place holds until the next line: steps, not slopes.
      d += k === 0 ? "M" + xOf(q.x) + " " + yOf(q.p) : "H" + xOf(q.x) + "V" + yOf(q.p);
    });
    chart.appendChild(svg("path", { class: "place-line", d, ...flat }));
    const slot = (W - 2 * M) / Math.max(1, lapDoc.laps.length);
    for (const q of pts) {
      if (q.i < 0) continue;
      // The whole column of a lap takes the click; a dot alone is a small target.
      const g = svg("g", { class: "place-lap", "data-index": q.i });
      g.appendChild(svg("rect", { class: "place-hit", x: xOf(q.x) - slot / 2, y: 0, width: slot, height: H }));
      g.appendChild(svg("path", {
        class: "place-dot" + (q.i === lapView.sel ? " is-selected" : ""),
        d: "M" + xOf(q.x) + " " + yOf(q.p) + " h0.01",
        ...flat,
      }));
      g.addEventListener("click", () => selectLap(q.i));
      chart.appendChild(g);
    }
    card.appendChild(chart);
    const best = Math.min(...pts.map((q) => q.p));
    card.appendChild(el("div", "place-note", "Best P" + best + " \u00b7 Worst P" + worst + (lapDoc.start !== null ? " \u00b7 Started P" + lapDoc.start : "")));
    box.appendChild(card);
  }

  // ---- Table and CSV ------------------------------------------------------------------

  const yesNo = (v) => (v ? "yes" : "no");

  // A field as a spreadsheet reads it back: quoted when it must be, and a
  // leading = + - @ defused so that a sector name is never a formula.
  function csvField(v) {
    let s = text(v);
    if (/^[=+\-@\t\r]/.test(s)) s = "'" + s;
    return /[",\n\r]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
  }

  function lapsCSV() {
    const rows = [["Lap", "Lap Time", ...lapDoc.sectors, "Position", "Pit", "Incidents", "Clean", "Partial", "Best"]];
    lapDoc.laps.forEach((l, i) => {
      rows.push([
        l.lap,
        l.time === null ? "" : lapTime(l.time),
        ...lapDoc.sectors.map((_, k) => (isNum(l.sectors[k]) ? lapTime(l.sectors[k]) : "")),
        l.position === null ? "" : l.position,
        yesNo(l.pit),
        l.incidents,
        yesNo(l.clean),
        yesNo(l.partial),
        yesNo(i === lapDoc.best),
      ]);
    });
    return rows.map((r) => r.map(csvField).join(",")).join("\r\n") + "\r\n";
  }

  function exportCSV() {
    const url = URL.createObjectURL(new Blob([lapsCSV()], { type: "text/csv;charset=utf-8" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = "laps.csv";
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }

  function lapTable(box) {
    const wrap = el("div", "lap-table-wrap");
    const table = el("table", "lap-table");
    const head = el("tr");
    const titles = { P: "Place at the line", Inc: "Incident points", Clean: "Clean lap" };
    lapDoc.sectors.forEach((name, k) => (titles["S" + (k + 1)] = name));
    for (const h of ["Lap", "Time", ...lapDoc.sectors.map((_, k) => "S" + (k + 1)), "P", "Pit", "Inc", "Clean"]) {
      const th = el("th", "", h);
      if (titles[h] && titles[h] !== h) th.title = titles[h];
      head.appendChild(th);
    }
    const thead = el("thead");
    thead.appendChild(head);
    table.appendChild(thead);
    const body = el("tbody");
    lapDoc.laps.forEach((l, i) => {
      const cls = ["lap-row"];
      if (i === lapView.sel) cls.push("is-selected");
      if (i === lapView.ref) cls.push("is-ref");
      if (i === lapDoc.best) cls.push("is-best");
      if (l.partial) cls.push("is-partial");
      const tr = el("tr", cls.join(" "));
      tr.dataset.index = String(i);
      const lapCell = el("td", "lap-no", String(l.lap));
      if (i === lapDoc.best) lapCell.appendChild(el("span", "lap-badge lap-badge-best", "Best"));
      if (i === lapView.ref && i !== lapDoc.best) lapCell.appendChild(el("span", "lap-badge", "Ref"));
      tr.appendChild(lapCell);
      tr.appendChild(el("td", "lap-time", l.partial ? "partial" : lapTime(l.time)));
      lapDoc.sectors.forEach((_, k) => tr.appendChild(el("td", "lap-sector", lapTime(l.sectors[k]))));
      tr.appendChild(el("td", "", l.position === null ? "\u2014" : "P" + l.position));
      tr.appendChild(el("td", "", l.pit ? "Pit" : ""));
      tr.appendChild(el("td", "", l.incidents > 0 ? l.incidents + "x" : ""));
      tr.appendChild(el("td", l.clean ? "lap-clean" : "lap-dirty", l.clean ? "\u2713" : "\u2717"));
      tr.addEventListener("click", () => selectLap(i));
      body.appendChild(tr);
    });
    table.appendChild(body);
    wrap.appendChild(table);
    box.appendChild(wrap);
    return wrap;
  }

  // ---- The tab ---------------------------------------------------------------------

  let lapTableScroll = 0;

  function drawLaps(body, s) {
    lapView.charts = [];
    const sel = lapDoc.laps[lapView.sel];
    const ref = lapView.ref === null ? null : lapDoc.laps[lapView.ref];

    const top = el("div", "laps-head");
    top.appendChild(el("div", "section-label", "Laps (" + lapDoc.laps.length + ")"));
    const csv = el("button", "ctl-btn laps-csv", "Export CSV");
    csv.type = "button";
    csv.id = "laps-csv";
    csv.addEventListener("click", exportCSV);
    top.appendChild(csv);
    body.appendChild(top);
    const wrap = lapTable(body);
    wrap.scrollTop = lapTableScroll;
    wrap.addEventListener("scroll", () => {
      lapTableScroll = wrap.scrollTop;
    });
    const row = wrap.querySelector("tr.is-selected");
    if (row && (row.offsetTop < wrap.scrollTop + 24 || row.offsetTop + row.offsetHeight > wrap.scrollTop + wrap.clientHeight)) {
      wrap.scrollTop = Math.max(0, row.offsetTop - wrap.clientHeight / 2);
      lapTableScroll = wrap.scrollTop;
    }

    const panel = el("div", "card trace-panel");
    const title = el("div", "trace-title");
    title.appendChild(el("span", "trace-sel-key", "L" + sel.lap + (sel.partial ? " (partial)" : " " + lapTime(sel.time))));
    title.appendChild(el("span", "trace-vs", " vs "));
    const pickRef = el("select", "lap-ref");
    pickRef.id = "lap-ref";
    pickRef.setAttribute("aria-label", "Reference lap");
    lapDoc.laps.forEach((l, i) => {
      if (!fullLap(l)) return;
      const o = el("option", "", "L" + l.lap + " " + lapTime(l.time) + (i === lapDoc.best ? " (best)" : ""));
      o.value = String(i);
      o.selected = i === lapView.ref;
      pickRef.appendChild(o);
    });
    if (lapView.ref === null) {
      const none = el("option", "", "No reference");
      none.value = "";
      none.selected = true;
      pickRef.prepend(none);
    }
    pickRef.addEventListener("change", () => setReference(pickRef.value === "" ? null : Number(pickRef.value)));
    title.appendChild(pickRef);
    panel.appendChild(title);
    const delta = ref ? deltaSeries(sel, ref) : null;
    const finalDelta = delta ? [...delta].reverse().find((v) => v !== null) : undefined;
    const note = el("div", "trace-note");
    note.appendChild(el("span", "", isNum(finalDelta) ? "Delta at the line " + signedTime(finalDelta) + " s" : "No delta"));
    note.appendChild(el("span", "trace-at", ""));
    note.lastChild.id = "lap-cursor-at";
    panel.appendChild(note);
    const legend = el("div", "trace-legend");
    const key = (cls, label) => {
      const k = el("span", "trace-key " + cls);
      k.appendChild(el("i"));
      k.appendChild(document.createTextNode(label));
      legend.appendChild(k);
    };
    key("is-sel", "L" + sel.lap);
    if (ref) key("is-ref", "L" + ref.lap + " ref");
    if (corners(s).length > 0) key("is-zone", "Autopsy zones");
    panel.appendChild(legend);

    if (!sel.trace.elapsed_s) {
      panel.appendChild(el("p", "card-note", "No traces for this lap: the recording covers too little of it."));
    }
    if (delta) deltaChart(panel, s, delta);
    channelChart(panel, s, sel, ref, "speed_kph", "Speed", "km/h", null, 0);
    channelChart(panel, s, sel, ref, "throttle_pct", "Throttle", "%", [0, 100], 0);
    channelChart(panel, s, sel, ref, "brake_pct", "Brake", "%", [0, 100], 0);
    channelChart(panel, s, sel, ref, "steering_deg", "Steering", "\u00b0", null, 1);
    body.appendChild(panel);
    placeChart(body);
    updateLapCursor();
  }

  // The cursor's place on the track: a marker drawn with the scene, and the
  // spline point nearest to the pointer when the pointer is over the track.
  function drawLapMarker(s, w, h) {
    lapView.marker = null;
    if (!lapDoc || view.tab !== "laps" || lapView.cursor === null || splinePoints(s).length === 0) return;
    const p = splineAt(s, Math.min(lapView.cursor, 0.99999));
    const a = project(p, w, h), b = project([p[0], p[1] + 30, p[2]], w, h);
    if (!a || !b) return;
    ctx.strokeStyle = SEL_COLOR;
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.moveTo(a.x, a.y);
    ctx.lineTo(b.x, b.y);
    ctx.stroke();
    ctx.beginPath();
    ctx.arc(a.x, a.y, 7, 0, Math.PI * 2);
    ctx.fillStyle = SEL_COLOR;
    ctx.shadowColor = SEL_COLOR;
    ctx.shadowBlur = 14;
    ctx.fill();
    ctx.shadowBlur = 0;
    ctx.lineWidth = 2;
    ctx.strokeStyle = "#0b0f17";
    ctx.stroke();
    lapView.marker = { x: a.x, y: a.y };
  }

  function trackFractionAt(s, x, y, w, h) {
    const pts = splinePoints(s);
    let best = -1, bestD = 28 * 28;
    for (let i = 0; i < pts.length; i++) {
      const q = project(pts[i], w, h);
      if (!q) continue;
      const d = (q.x - x) ** 2 + (q.y - y) ** 2;
      if (d < bestD) {
        bestD = d;
        best = i;
      }
    }
    return best < 0 ? null : best / pts.length;
  }

  function lapKeys(ev) {
    if (!lapDoc || view.tab !== "laps" || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    const t = ev.target;
    if (t && (t.tagName === "SELECT" || t.tagName === "INPUT" || t.tagName === "TEXTAREA")) return;
    const step = { ArrowUp: -1, ArrowLeft: -1, ArrowDown: 1, ArrowRight: 1 }[ev.key];
    if (!step) return;
    ev.preventDefault();
    selectLap(lapView.sel + step);
  }
