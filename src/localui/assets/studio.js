(function () {
  "use strict";

  var $ = function (id) { return document.getElementById(id); };

  function readConfig() {
    var el = $("studio-config");
    if (!el || !el.textContent) return {};
    try {
      var parsed = JSON.parse(el.textContent);
      return parsed && typeof parsed === "object" ? parsed : {};
    } catch (e) {
      return {};
    }
  }

  var config = readConfig();
  var csrfToken = typeof config.csrf_token === "string" ? config.csrf_token : "";
  var mode = "private";

  var statusBar = $("status-bar");
  var updatePill = $("update-pill");
  var btnCheck = $("btn-check-update");
  var btnApply = $("btn-apply-update");
  var btnDemo = $("btn-launch-demo");
  var btnAnalyze = $("btn-analyze");
  var btnPrivate = $("btn-preview-private");
  var btnPublic = $("btn-preview-public");
  var btnExport = $("btn-export");
  var linkTab = $("link-open-tab");
  var publicNote = $("public-warning");
  var frameWrap = $("frame-wrap");
  var frame = $("preview-frame");
  var summary = $("story-summary");
  var initialSummary = summary.textContent;

  function show(el, visible) { el.classList.toggle("hidden", !visible); }

  // look: "" (work in progress), "ok", "err" or "warn".
  function setStatus(text, look) {
    statusBar.textContent = text;
    statusBar.className = "status-bar" + (look ? " " + look : "");
  }

  function setPill(text, look) {
    updatePill.textContent = text;
    updatePill.className = "pill" + (look ? " " + look : "");
  }

  // Every reply is read as text first, so an HTML error page still gives a
  // readable reason.
  function request(method, path, body, isJSON) {
    var opts = { method: method, credentials: "same-origin", headers: {} };
    if (method === "POST") opts.headers["X-Lapwright-CSRF"] = csrfToken;
    if (body !== undefined) {
      if (isJSON) {
        opts.headers["Content-Type"] = "application/json";
        opts.body = JSON.stringify(body);
      } else {
        opts.body = body;
      }
    }
    return fetch(path, opts).then(function (res) {
      return res.text().then(function (text) {
        var data;
        if (text === "") {
          data = {};
        } else {
          try {
            data = JSON.parse(text);
          } catch (e) {
            data = { error: text || "HTTP " + res.status };
          }
        }
        if (data === null || typeof data !== "object") data = {};
        if (!res.ok) throw new Error(data.error || "HTTP " + res.status);
        return data;
      });
    });
  }

  function reason(err) { return err && err.message ? err.message : String(err); }

  function loadPreview(nextMode) {
    mode = nextMode;
    var target = mode === "public" ? "/preview/public" : "/preview/private";
    btnPrivate.classList.toggle("active", mode === "private");
    btnPublic.classList.toggle("active", mode === "public");
    linkTab.setAttribute("href", target);
    frame.setAttribute("src", target + "?t=" + Date.now());
    show(frameWrap, true);
  }

  function applyStatus(s) {
    btnPrivate.disabled = !s.has_private;
    btnExport.disabled = !s.has_private;
    btnPublic.disabled = !s.has_public;
    if (!s.has_private) {
      summary.textContent = initialSummary;
      show(linkTab, false);
      show(frameWrap, false);
      show(publicNote, false);
      return;
    }
    summary.textContent = [
      s.track_name || "Track",
      s.car_name || "Car",
      (s.laps || 0) + " laps",
      (s.moments_count || 0) + " moments",
      (s.corner_autopsies_count || 0) + " corner autopsies",
      "source: " + (s.source_kind || "unknown"),
    ].join(" · ");
    show(linkTab, true);
    if (s.public_blocked_reason) {
      publicNote.textContent = "Public preview blocked: " + s.public_blocked_reason;
      publicNote.className = "public-note";
    } else if (s.has_public) {
      publicNote.textContent = "Scrubbed public preview ready (Focal Driver #N / Car #N, IDs & emails dropped).";
      publicNote.className = "public-note ok";
    } else {
      show(publicNote, false);
    }
    if (mode === "public" && !s.has_public) mode = "private";
    loadPreview(mode);
  }

  function start() {
    request("GET", "/api/status").then(function (s) {
      if (s.version) $("version-pill").textContent = "v" + s.version;
      applyStatus(s);
    }, function (err) {
      setStatus("Failed to load studio status: " + reason(err), "err");
    });
  }

  btnDemo.addEventListener("click", function () {
    btnDemo.disabled = true;
    setStatus("Generating Watkins Glen International GT3 demo...", "");
    request("POST", "/api/demo", {}, true).then(function (s) {
      mode = "private";
      applyStatus(s);
      setStatus("Watkins Glen demo ready (" + (s.moments_count || 0) + " moments, " +
        (s.corner_autopsies_count || 0) + " corner autopsies).", "ok");
    }, function (err) {
      setStatus("Demo failed: " + reason(err), "err");
    }).then(function () { btnDemo.disabled = false; });
  });

  $("analyze-form").addEventListener("submit", function (ev) {
    ev.preventDefault();
    var fileInput = $("file-input");
    var file = fileInput.files && fileInput.files.length > 0 ? fileInput.files[0] : null;
    var path = $("file-path").value.trim();
    if (!file && path === "") {
      setStatus("Choose a .ktb / .json file or enter a local file path.", "warn");
      return;
    }
    btnAnalyze.disabled = true;
    setStatus("Analyzing telemetry...", "");
    var driverName = $("driver-name").value.trim();
    var carNum = $("car-num").value.trim();
    var videoUIHidden = $("video-ui-hidden").checked;
    var allowVisibleUI = $("allow-visible-ui").checked;
    var summarize = $("summarize").checked;
    var pending;
    if (file) {
      var form = new FormData();
      form.append("file", file);
      form.append("driver_name", driverName);
      form.append("car_num", carNum);
      form.append("video_ui_hidden", videoUIHidden ? "true" : "false");
      form.append("allow_visible_ui", allowVisibleUI ? "true" : "false");
      form.append("summarize", summarize ? "true" : "false");
      pending = request("POST", "/api/analyze", form, false);
    } else {
      pending = request("POST", "/api/analyze", {
        file_path: path,
        driver_name: driverName,
        car_num: carNum,
        video_ui_hidden: videoUIHidden,
        allow_visible_ui: allowVisibleUI,
        summarize: summarize,
      }, true);
    }
    pending.then(function (s) {
      mode = "private";
      applyStatus(s);
      setStatus("Analyzed " + (s.source_kind || "telemetry") + " (" + (s.moments_count || 0) + " moments).", "ok");
    }, function (err) {
      setStatus("Analyze failed: " + reason(err), "err");
    }).then(function () { btnAnalyze.disabled = false; });
  });

  btnPrivate.addEventListener("click", function () { loadPreview("private"); });
  btnPublic.addEventListener("click", function () { loadPreview("public"); });

  btnExport.addEventListener("click", function () {
    btnExport.disabled = true;
    request("POST", "/api/export", {
      public_only: $("export-public-only").checked,
      subdir: $("export-subdir").value.trim(),
    }, true).then(function (r) {
      setStatus("Exported bundle to " + r.out_dir + " (" + (r.files || []).join(", ") + ").", "ok");
    }, function (err) {
      setStatus("Export failed: " + reason(err), "err");
    }).then(function () { btnExport.disabled = false; });
  });

  btnCheck.addEventListener("click", function () {
    btnCheck.disabled = true;
    setPill("Update: checking...", "muted");
    request("GET", "/api/update/check").then(function (r) {
      if (r.error) {
        setPill("Update: offline", "warn");
        show(btnApply, false);
        setStatus("Update check failed: " + r.error, "warn");
      } else if (r.update_available) {
        setPill("Update available: v" + r.latest_version, "warn");
        show(btnApply, true);
        setStatus("New version v" + r.latest_version + " is available (current v" + r.current_version + ").", "warn");
      } else {
        setPill("Up to date (v" + r.latest_version + ")", "");
        show(btnApply, false);
        setStatus("Norvane Lapwright is up to date.", "ok");
      }
    }, function (err) {
      setPill("Update: error", "warn");
      setStatus("Update check error: " + reason(err), "err");
    }).then(function () { btnCheck.disabled = false; });
  });

  btnApply.addEventListener("click", function () {
    btnApply.disabled = true;
    setStatus("Downloading and verifying Ed25519-signed update...", "");
    request("POST", "/api/update/apply", {}, true).then(function (r) {
      if (r.updated) {
        setStatus("Updated to v" + r.target_version + " (" + r.executable_path +
          "). Restart lapwright to run the new version.", "ok");
        show(btnApply, false);
      } else {
        setStatus("Already on latest version v" + r.target_version + ".", "ok");
      }
    }, function (err) {
      setStatus("Update failed: " + reason(err), "err");
    }).then(function () { btnApply.disabled = false; });
  });

  start();
})();
