// Storyboard viewer, main: the controls, start and the automation snapshot
// (joined into one script; see core.js). Closes the scope core.js opens.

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
    // Only a page with lap data has the tab; it keeps the scene as it is.
    if (lapDoc) {
      $("tab-laps").hidden = false;
      $("tab-laps").addEventListener("click", () => {
        view.tab = "laps";
        drawDock();
      });
      document.addEventListener("keydown", lapKeys);
    }

    bindScenePointer();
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
      // Lap indices (into the lap document), the cursor's lap fraction and
      // the marker's canvas position; null without lap data.
      laps: () =>
        lapDoc
          ? {
              selected: lapView.sel,
              reference: lapView.ref,
              cursor: lapView.cursor,
              marker: lapView.marker ? { ...lapView.marker } : null,
            }
          : null,
    });
    Object.defineProperty(window, "__lapwrightViewer", { value: snapshot });
  }

  start();
})();
