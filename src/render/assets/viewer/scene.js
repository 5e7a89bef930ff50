// Storyboard viewer, scene: geometry, camera, the canvas diorama, the frame
// loop and the pointer on the canvas (joined into one script; see core.js).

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
    drawLapMarker(s, w, h);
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

  // Orbit, pan and zoom on the canvas, pins to click and hover.
  function bindScenePointer() {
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
      if (hit < 0 && lapDoc && view.tab === "laps") {
        const r = canvas.getBoundingClientRect();
        const g = trackFractionAt(current(), x, y, Math.max(100, r.width), Math.max(100, r.height));
        if (g !== null) setLapCursor(g);
      }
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
