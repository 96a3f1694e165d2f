// korvo race viewer: plays a replayed race back on a canvas.
//
// World coordinates are metres, x east and y north, yaw counter-clockwise
// from +x in radians; the canvas flips y. Frame k of the data is the world
// after frames[k] steps, at race time frames[k] * dt seconds; between frames
// the state is interpolated linearly (yaw the short way round). Lap counts
// and status changes use the exact race times in the data, not the frames.
(function () {
  "use strict";

  const data = JSON.parse(document.getElementById("korvo-data").textContent);
  const times = data.frames.map(function (s) { return s * data.dt; });
  const duration = times[times.length - 1];
  const cars = data.cars;
  const TRAIL = 2.0;   // seconds of path drawn behind each car
  const TAU = 2 * Math.PI;

  let now = 0;        // race time shown [s]
  let playing = false;
  let rate = 1;       // race seconds per wall-clock second
  let lastTick = null;

  const el = function (id) { return document.getElementById(id); };
  const trackCanvas = el("track");
  const chartCanvas = el("chart");
  const slider = el("slider");
  const playButton = el("play");

  // ---- state at a time ----------------------------------------------------

  // Index i of the last frame at or before t, and the weight of frame i + 1.
  function frameAt(t) {
    let lo = 0, hi = times.length - 1;
    if (t >= times[hi]) return [hi, 0];
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      if (times[mid] <= t) lo = mid; else hi = mid;
    }
    const w = (t - times[lo]) / (times[lo + 1] - times[lo]);
    return [lo, w];
  }

  function lerp(a, i, w) {
    if (w === 0 || a[i + 1] === null || a[i] === null) return a[i];
    return a[i] + w * (a[i + 1] - a[i]);
  }

  // Shortest turn from a to b, in [-pi, pi].
  function turn(a, b) {
    let d = (b - a) % TAU;
    if (d > Math.PI) d -= TAU;
    if (d < -Math.PI) d += TAU;
    return d;
  }

  function lapsAt(car, t) {
    let n = 0;
    for (const when of car.lap_times_at) if (when <= t) n += 1;
    return n;
  }

  function statusAt(car, t) {
    let status = "racing";
    for (const change of car.status_changes) if (change[0] <= t) status = change[1];
    return status;
  }

  function carsAt(t) {
    const [i, w] = frameAt(t);
    return cars.map(function (car) {
      const yaw = w === 0 || car.yaw[i + 1] === null ? car.yaw[i]
        : car.yaw[i] + w * turn(car.yaw[i], car.yaw[i + 1]);
      return {
        name: car.name,
        x: lerp(car.x, i, w),
        y: lerp(car.y, i, w),
        yaw: yaw,
        speed: lerp(car.speed, i, w),
        laps: lapsAt(car, t),
        status: statusAt(car, t),
        progress: lerp(car.progress, i, w),
      };
    });
  }

  // ---- the track view -----------------------------------------------------

  const view = { scale: 1, x0: 0, y0: 0, width: 0, height: 0, background: null };

  function extent() {
    let lo = [Infinity, Infinity], hi = [-Infinity, -Infinity];
    const lines = [data.track.left, data.track.right].concat(data.track.boundaries || []);
    for (const line of lines) {
      for (const p of line) {
        lo = [Math.min(lo[0], p[0]), Math.min(lo[1], p[1])];
        hi = [Math.max(hi[0], p[0]), Math.max(hi[1], p[1])];
      }
    }
    return [lo, hi];
  }
  const bounds = extent();

  // Canvas pixels (device pixels) for a world point.
  function px(x, y) {
    return [(x - view.x0) * view.scale, view.height - (y - view.y0) * view.scale];
  }

  function path(ctx, points, closed) {
    ctx.beginPath();
    points.forEach(function (p, k) {
      const q = px(p[0], p[1]);
      if (k === 0) ctx.moveTo(q[0], q[1]); else ctx.lineTo(q[0], q[1]);
    });
    if (closed) ctx.closePath();
  }

  function layout() {
    const ratio = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(trackCanvas.clientWidth * ratio));
    const h = Math.max(1, Math.round(trackCanvas.clientHeight * ratio));
    trackCanvas.width = w;
    trackCanvas.height = h;
    view.width = w;
    view.height = h;
    const margin = 0.6;  // metres of grass around the track
    const spanX = bounds[1][0] - bounds[0][0] + 2 * margin;
    const spanY = bounds[1][1] - bounds[0][1] + 2 * margin;
    view.scale = Math.min(w / spanX, h / spanY);
    // Centre the track in the canvas.
    view.x0 = bounds[0][0] - margin - (w / view.scale - spanX) / 2;
    view.y0 = bounds[0][1] - margin - (h / view.scale - spanY) / 2;
    view.background = drawTrack(w, h);
    chartCanvas.width = Math.max(1, Math.round(chartCanvas.clientWidth * ratio));
    chartCanvas.height = Math.max(1, Math.round(chartCanvas.clientHeight * ratio));
    chart.background = null;
  }

  // The track, drawn once per layout: asphalt between the edges, the walls
  // (or edges), the dashed centre line and the chequered start line.
  function drawTrack(w, h) {
    const c = document.createElement("canvas");
    c.width = w;
    c.height = h;
    const ctx = c.getContext("2d");
    const tr = data.track;
    ctx.fillStyle = "#23402a";
    ctx.fillRect(0, 0, w, h);
    ctx.fillStyle = "#5c5c60";
    const n = tr.left.length;
    for (let k = 0; k < n; k++) {
      const j = (k + 1) % n;
      path(ctx, [tr.left[k], tr.left[j], tr.right[j], tr.right[k]], true);
      ctx.fill();
      // Stroke the same quad thinly so no seams show between neighbours.
      ctx.strokeStyle = "#5c5c60";
      ctx.lineWidth = 1;
      ctx.stroke();
    }
    ctx.strokeStyle = "#f2f2f2";
    ctx.lineWidth = Math.max(1.5, 0.03 * view.scale);
    const walls = tr.boundaries || [tr.left, tr.right];
    for (const wall of walls) {
      path(ctx, wall, true);
      ctx.stroke();
    }
    ctx.strokeStyle = "rgba(230, 230, 230, 0.45)";
    ctx.lineWidth = Math.max(1, 0.015 * view.scale);
    ctx.setLineDash([0.15 * view.scale, 0.15 * view.scale]);
    path(ctx, tr.centre, true);
    ctx.stroke();
    ctx.setLineDash([]);
    // Start line: black and white squares across the track.
    const a = tr.start[0], b = tr.start[1];
    const squares = 8;
    for (let k = 0; k < squares; k++) {
      const p = [a[0] + (b[0] - a[0]) * k / squares, a[1] + (b[1] - a[1]) * k / squares];
      const q = [a[0] + (b[0] - a[0]) * (k + 1) / squares, a[1] + (b[1] - a[1]) * (k + 1) / squares];
      ctx.strokeStyle = k % 2 ? "#111" : "#fff";
      ctx.lineWidth = Math.max(3, 0.08 * view.scale);
      path(ctx, [p, q], false);
      ctx.stroke();
    }
    return c;
  }

  // Footprint corners: front-left, front-right, rear-right, rear-left.
  function corners(x, y, yaw) {
    const hl = data.car_length / 2, hw = data.car_width / 2;
    const c = Math.cos(yaw), s = Math.sin(yaw);
    return [[hl, hw], [hl, -hw], [-hl, -hw], [-hl, hw]].map(function (p) {
      return [x + c * p[0] - s * p[1], y + s * p[0] + c * p[1]];
    });
  }

  function drawTrail(ctx, car, t) {
    const [i] = frameAt(t);
    const start = frameAt(Math.max(0, t - TRAIL))[0];
    const points = [];
    for (let k = start; k <= i; k++) if (car.x[k] !== null) points.push([car.x[k], car.y[k]]);
    const [j, w] = frameAt(t);
    if (car.x[j] !== null) points.push([lerp(car.x, j, w), lerp(car.y, j, w)]);
    if (points.length < 2) return;
    ctx.strokeStyle = car.colour;
    ctx.globalAlpha = 0.55;
    ctx.lineWidth = Math.max(1.5, 0.04 * view.scale);
    path(ctx, points, false);
    ctx.stroke();
    ctx.globalAlpha = 1;
  }

  function drawContact(ctx, contact) {
    if (contact.x === null || contact.y === null) return;
    const q = px(contact.x, contact.y);
    const r = Math.max(8, 0.35 * view.scale);
    ctx.strokeStyle = "#ff3b30";
    ctx.lineWidth = Math.max(2, 0.05 * view.scale);
    ctx.beginPath();
    ctx.arc(q[0], q[1], r, 0, TAU);
    ctx.moveTo(q[0] - r * 0.6, q[1] - r * 0.6);
    ctx.lineTo(q[0] + r * 0.6, q[1] + r * 0.6);
    ctx.moveTo(q[0] + r * 0.6, q[1] - r * 0.6);
    ctx.lineTo(q[0] - r * 0.6, q[1] + r * 0.6);
    ctx.stroke();
  }

  function drawCar(ctx, car, state) {
    if (state.x === null || state.y === null || state.yaw === null) return;
    const q = corners(state.x, state.y, state.yaw);
    // A finished car has left the track: drawn faint. An out car: grey.
    ctx.globalAlpha = state.status === "finished" ? 0.35 : 1;
    ctx.fillStyle = state.status === "out" ? "#555" : car.colour;
    path(ctx, q, true);
    ctx.fill();
    ctx.strokeStyle = state.status === "out" ? car.colour : "#111";
    ctx.lineWidth = Math.max(1, 0.015 * view.scale);
    ctx.stroke();
    // Nose: a light bar across the front edge shows the heading.
    ctx.strokeStyle = "#fff";
    ctx.lineWidth = Math.max(1.5, 0.03 * view.scale);
    path(ctx, [q[0], q[1]], false);
    ctx.stroke();
    ctx.globalAlpha = 1;
  }

  function drawClock(ctx) {
    const text = now.toFixed(2) + " s";
    const size = Math.max(12, Math.round(view.height / 22));
    ctx.font = "600 " + size + "px ui-monospace, monospace";
    ctx.fillStyle = "rgba(0, 0, 0, 0.55)";
    ctx.fillRect(6, 6, ctx.measureText(text).width + 16, size + 12);
    ctx.fillStyle = "#fff";
    ctx.textBaseline = "top";
    ctx.fillText(text, 14, 12);
  }

  function drawView(states) {
    const ctx = trackCanvas.getContext("2d");
    ctx.drawImage(view.background, 0, 0);
    cars.forEach(function (car) { drawTrail(ctx, car, now); });
    cars.forEach(function (car) {
      if (car.contact && car.contact.time <= now) drawContact(ctx, car.contact);
    });
    cars.forEach(function (car, k) { drawCar(ctx, car, states[k]); });
    drawClock(ctx);
  }

  // ---- the speed chart ----------------------------------------------------

  const chart = { axis: "time", background: null, xmax: 1, vmax: 1, left: 0, bottom: 0 };

  function chartX(car, k) { return chart.axis === "time" ? times[k] : car.progress[k]; }

  function drawChartBackground() {
    const w = chartCanvas.width, h = chartCanvas.height;
    const c = document.createElement("canvas");
    c.width = w;
    c.height = h;
    const ctx = c.getContext("2d");
    const ratio = window.devicePixelRatio || 1;
    const font = Math.round(11 * ratio);
    chart.left = 4 * font;
    chart.bottom = 2 * font;
    chart.right = 8 * ratio;
    chart.top = 6 * ratio;
    let vmax = 1, xmax = chart.axis === "time" ? duration : 1;
    for (const car of cars) {
      for (let k = 0; k < times.length; k++) {
        if (car.speed[k] !== null) vmax = Math.max(vmax, car.speed[k]);
        if (chart.axis === "distance" && car.progress[k] !== null) xmax = Math.max(xmax, car.progress[k]);
      }
    }
    chart.vmax = Math.ceil(vmax);
    chart.xmax = xmax > 0 ? xmax : 1;
    ctx.font = font + "px system-ui, sans-serif";
    ctx.fillStyle = "#9aa0aa";
    ctx.strokeStyle = "#343842";
    ctx.lineWidth = 1;
    const vstep = niceStep(chart.vmax / 5);
    for (let v = 0; v <= chart.vmax + 1e-9; v += vstep) {
      const y = chartPy(v);
      ctx.beginPath();
      ctx.moveTo(chart.left, y);
      ctx.lineTo(w - chart.right, y);
      ctx.stroke();
      ctx.textAlign = "right";
      ctx.textBaseline = "middle";
      ctx.fillText(String(Math.round(v * 100) / 100), chart.left - 4, y);
    }
    const xstep = niceStep(chart.xmax / 6);
    ctx.textAlign = "center";
    ctx.textBaseline = "top";
    for (let xv = 0; xv <= chart.xmax + 1e-9; xv += xstep) {
      ctx.fillText(String(Math.round(xv * 100) / 100), chartPx(xv), h - chart.bottom + 4);
    }
    for (const car of cars) {
      ctx.strokeStyle = car.colour;
      ctx.lineWidth = 1.5 * ratio;
      ctx.beginPath();
      let started = false;
      for (let k = 0; k < times.length; k++) {
        const xv = chartX(car, k), v = car.speed[k];
        if (xv === null || v === null || (chart.axis === "distance" && xv < 0)) { started = false; continue; }
        if (started) ctx.lineTo(chartPx(xv), chartPy(v)); else ctx.moveTo(chartPx(xv), chartPy(v));
        started = true;
      }
      ctx.stroke();
    }
    chart.background = c;
  }

  // A tick spacing of 1, 2 or 5 times a power of ten, at least `rough`.
  function niceStep(rough) {
    if (!(rough > 0) || !Number.isFinite(rough)) return 1;
    const p = Math.pow(10, Math.floor(Math.log10(rough)));
    for (const m of [1, 2, 5, 10]) if (m * p >= rough) return m * p;
    return 10 * p;
  }

  function chartPx(xv) {
    return chart.left + (chartCanvas.width - chart.left - chart.right) * (xv / chart.xmax);
  }

  function chartPy(v) {
    return chart.top + (chartCanvas.height - chart.top - chart.bottom) * (1 - v / chart.vmax);
  }

  function drawChart(states) {
    if (!chart.background) drawChartBackground();
    const ctx = chartCanvas.getContext("2d");
    ctx.clearRect(0, 0, chartCanvas.width, chartCanvas.height);
    ctx.drawImage(chart.background, 0, 0);
    if (chart.axis === "time") {
      const x = chartPx(now);
      ctx.strokeStyle = "#e4e6ea";
      ctx.lineWidth = 1;
      ctx.beginPath();
      ctx.moveTo(x, chart.top);
      ctx.lineTo(x, chartCanvas.height - chart.bottom);
      ctx.stroke();
    }
    const r = 3.5 * (window.devicePixelRatio || 1);
    states.forEach(function (s, k) {
      const xv = chart.axis === "time" ? now : s.progress;
      if (xv === null || s.speed === null) return;
      ctx.fillStyle = cars[k].colour;
      ctx.beginPath();
      ctx.arc(chartPx(xv), chartPy(s.speed), r, 0, TAU);
      ctx.fill();
    });
  }

  // ---- tables -------------------------------------------------------------

  function cell(row, text, cls) {
    const td = document.createElement("td");
    td.textContent = text;
    if (cls) td.className = cls;
    row.appendChild(td);
    return td;
  }

  function swatch(colour) {
    const span = document.createElement("span");
    span.className = "swatch";
    span.style.background = colour;
    return span;
  }

  const liveRows = cars.map(function (car) {
    const tr = document.createElement("tr");
    cell(tr, "").appendChild(swatch(car.colour));
    cell(tr, car.name + " (" + car.tier.split("_")[0] + ")");
    const laps = cell(tr, "", "num");
    const status = cell(tr, "");
    const speed = cell(tr, "", "num");
    el("live").tBodies[0].appendChild(tr);
    return { laps: laps, status: status, speed: speed };
  });

  function updateLive(states) {
    states.forEach(function (s, k) {
      const row = liveRows[k];
      row.laps.textContent = data.laps > 0 ? s.laps + "/" + data.laps : String(s.laps);
      row.status.textContent = s.status;
      row.status.className = s.status;
      row.speed.textContent = s.speed === null ? "-" : s.speed.toFixed(2);
    });
  }

  // One column per car in finishing order, one row per lap: long races grow
  // downwards, not off the side of the panel.
  function buildLapTable() {
    const entries = data.results.cars;
    const laps = Math.max(0, ...entries.map(function (c) { return c.lap_times.length; }));
    const colours = {}, reasons = {};
    cars.forEach(function (c) { colours[c.name] = c.colour; reasons[c.name] = c.reason; });
    const table = el("laps");
    const head = document.createElement("tr");
    head.appendChild(document.createElement("th"));
    for (const c of entries) {
      const th = document.createElement("th");
      th.className = "num";
      th.appendChild(swatch(colours[c.name] || "#888"));
      th.appendChild(document.createTextNode(" " + c.position + ". " + c.name));
      head.appendChild(th);
    }
    table.tHead.appendChild(head);
    function row(label, value, cls) {
      const tr = document.createElement("tr");
      const th = document.createElement("th");
      th.textContent = label;
      tr.appendChild(th);
      for (const c of entries) {
        const td = cell(tr, value(c), "num");
        const extra = cls ? cls(c) : "";
        if (extra) td.className += " " + extra;
      }
      table.tBodies[0].appendChild(tr);
    }
    const seconds = function (t) { return t === null || t === undefined ? "-" : t.toFixed(3); };
    for (let k = 0; k < laps; k++) {
      row("lap " + (k + 1), function (c) { return k < c.lap_times.length ? c.lap_times[k].toFixed(3) : ""; },
        function (c) { return k < c.lap_times.length && c.lap_times[k] === c.best_lap ? "best" : ""; });
    }
    row("best", function (c) { return seconds(c.best_lap); });
    row("finish", function (c) { return seconds(c.finish_time); });
    row("status", function (c) { return c.status; }, function (c) { return c.status; });
    const notes = entries.filter(function (c) { return reasons[c.name] || c.contact; });
    for (const c of notes) {
      const tr = document.createElement("tr");
      const td = cell(tr, c.name + ": " + (reasons[c.name] || contactText(c.contact)), "reason");
      td.colSpan = entries.length + 1;
      table.tBodies[0].appendChild(tr);
    }
  }

  function contactText(contact) {
    const what = contact.kind === "car" ? "contact with " + contact.other : "off the track";
    return what + " at " + contact.time.toFixed(3) + " s";
  }

  function buildContacts() {
    const list = el("contacts");
    const hits = cars.filter(function (c) { return c.contact; })
      .sort(function (a, b) { return a.contact.time - b.contact.time; });
    if (hits.length === 0) {
      const li = document.createElement("li");
      li.textContent = "none";
      list.appendChild(li);
    }
    for (const car of hits) {
      const li = document.createElement("li");
      const b = document.createElement("button");
      b.type = "button";
      b.title = "show the moment of contact";
      b.appendChild(swatch(car.colour));
      b.appendChild(document.createTextNode(" " + car.name + ": " + contactText(car.contact)));
      b.addEventListener("click", function () { pause(); seek(car.contact.time); });
      li.appendChild(b);
      list.appendChild(li);
    }
  }

  // ---- playback -----------------------------------------------------------

  function render() {
    const states = carsAt(now);
    drawView(states);
    drawChart(states);
    updateLive(states);
    slider.value = String(now);
    el("clock").textContent = now.toFixed(3) + " / " + duration.toFixed(3) + " s";
    playButton.textContent = playing ? "Pause" : "Play";
  }

  function seek(t) {
    const v = Number(t);
    if (!Number.isFinite(v)) throw new TypeError("korvoViewer.seek: expected a time in seconds, got " + t);
    now = Math.min(Math.max(v, 0), duration);
    render();
  }

  function tick(ts) {
    if (!playing) return;
    if (lastTick !== null) now = Math.min(duration, now + rate * (ts - lastTick) / 1000);
    lastTick = ts;
    if (now >= duration) playing = false;
    render();
    if (playing) window.requestAnimationFrame(tick);
  }

  function play() {
    if (playing) return;
    if (now >= duration) now = 0;
    playing = true;
    lastTick = null;
    render();
    window.requestAnimationFrame(tick);
  }

  function pause() {
    playing = false;
    lastTick = null;
    render();
  }

  // ---- start --------------------------------------------------------------

  el("title").textContent = data.title;
  el("hash").textContent = data.trajectory_hash ? "trajectory hash " + data.trajectory_hash : "";
  slider.max = String(duration);
  slider.addEventListener("input", function () { seek(slider.value); });
  playButton.addEventListener("click", function () { if (playing) pause(); else play(); });
  el("rate").addEventListener("change", function (e) { rate = Number(e.target.value); });
  el("axis").addEventListener("change", function (e) {
    chart.axis = e.target.value;
    chart.background = null;
    render();
  });
  document.addEventListener("keydown", function (e) {
    if (e.key === " " && e.target.tagName !== "BUTTON" && e.target.tagName !== "SELECT") {
      e.preventDefault();
      if (playing) pause(); else play();
    }
  });
  window.addEventListener("resize", function () { layout(); render(); });
  buildLapTable();
  buildContacts();
  layout();
  render();

  // For scripts and tests: the playback, and every car as drawn now.
  window.korvoViewer = Object.freeze({
    seek: seek,
    play: play,
    pause: pause,
    time: function () { return now; },
    duration: function () { return duration; },
    cars: function () {
      return carsAt(now).map(function (s) {
        return { name: s.name, x: s.x, y: s.y, yaw: s.yaw, speed: s.speed, laps: s.laps, status: s.status };
      });
    },
  });
})();
