// SPDX-License-Identifier: MIT
// The driving page: a stick (Pointer Events) and the keys, as a deadman.
// While held, the position goes to qel-teleop at once on a change and at
// least every 40 ms; on release, a "release" and then nothing.
// With qel-teleop linked to the car's owner, it shows what the car got
// ("car" messages): the line, the frame, who drives and why the car has
// the stop, a plot of the last 10 s, STOP and "hand back".
"use strict";
(function () {
  const SEND_EVERY_MS = 40;
  const PING_EVERY_MS = 1000;
  const PLOT_MS = 10000;
  const LET_GO_HOLD_MS = 1000;
  const STOPPED_WORDS = {
    "start": "stopped: no command yet",
    "deadman": "stopped: the driver let go",
    "lost": "stopped: the driver's link was lost",
    "released": "stopped: handed back",
    "lock": "stopped: emergency stop",
    "line down": "stopped: the car's line is down",
    "stale": "stopped: commands came too late",
  };
  const KEYS = {
    arrowleft: ["a", -1], a: ["a", -1], arrowright: ["a", 1], d: ["a", 1],
    arrowdown: ["b", -1], s: ["b", -1], arrowup: ["b", 1], w: ["b", 1],
  };

  const token = new URLSearchParams(location.search).get("token") || "";
  const stick = document.getElementById("stick");
  const knob = document.getElementById("knob");
  const statusLine = document.getElementById("status");
  const banner = document.getElementById("banner");
  const shownA = document.getElementById("value-a");
  const shownB = document.getElementById("value-b");
  const shownRtt = document.getElementById("rtt");
  const shownDelay = document.getElementById("delay");
  const refused = document.getElementById("refused");
  const carLine = document.getElementById("car-line");
  const stoppedLine = document.getElementById("stopped");
  const driverName = document.getElementById("driver");
  const youLine = document.getElementById("you");
  const estopButton = document.getElementById("estop");
  const letGoButton = document.getElementById("estop-release");
  const handBack = document.getElementById("hand-back");
  const hint = document.getElementById("hint");
  const plot = document.getElementById("plot");
  const coarse = window.matchMedia && window.matchMedia("(pointer: coarse)").matches;
  if (coarse) hint.textContent = "Hold the stick to drive. Let go and the car gets the centre, then stops.";

  let car = null;           // the latest "car" message, or null
  let ownSent = null;       // qel-teleop's own last values ("sent"), without an owner
  let linkRefused = false;  // the token was refused
  const samples = [];       // [{t, a, b, stop}] as the car got them, the last PLOT_MS

  let ws = null;
  let role = null;          // "driver" or "watcher", from the server
  let driving = false;      // drive messages are going out
  let mustLetGo = false;    // held from before this page could drive
  const keys = new Set();   // the driving keys held
  let pointer = null;       // the pointer on the stick: {id, a, b}
  let lastSent = null;

  function send(msg) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg));
  }

  function position() {
    if (pointer) return [pointer.a, pointer.b];
    let a = 0, b = 0;
    for (const k of keys) { const [axis, v] = KEYS[k]; if (axis === "a") a += v; else b += v; }
    return [Math.max(-1, Math.min(1, a)), Math.max(-1, Math.min(1, b))];
  }

  function holding() { return pointer !== null || keys.size > 0; }

  function showStatus() {
    let text = "disconnected", state = "closed";
    const open = ws && ws.readyState === WebSocket.OPEN;
    statusLine.dataset.link = open ? "open" : (linkRefused ? "refused" : "closed");
    refused.hidden = !linkRefused || open;
    if (linkRefused && !open) {
      text = "token refused"; state = "refused";
    } else if (open) {
      if (role === "watcher") { text = "connected, watching"; state = "watcher"; }
      else if (driving && carState() && carState().line !== "up") {
        text = "connected, held: the car's line is down"; state = "watcher";
      } else if (driving && carState() && !drivesTheCar(carState())) {
        text = "connected, held: the car does not take it"; state = "watcher";
      } else if (driving && car && car.link === "down") {
        text = "connected, held: the car is out of reach"; state = "watcher";
      } else if (driving) { text = "connected, driving"; state = "driving"; }
      else { text = "connected"; state = "driver"; }
    } else if (ws && ws.readyState === WebSocket.CONNECTING) {
      text = "connecting…"; state = "connecting";
    }
    statusLine.textContent = text;
    statusLine.dataset.state = state;
    banner.hidden = role !== "watcher" || !open;
    stick.classList.toggle("watch", role === "watcher");
    showCar();
  }

  // Called on every change of the inputs, and by the timer while driving.
  function update(periodic) {
    if (!holding()) mustLetGo = false;
    const may = role === "driver" && !mustLetGo && ws && ws.readyState === WebSocket.OPEN;
    if (may && holding()) {
      const [a, b] = position();
      const key = a + "," + b;
      if (!driving || periodic || key !== lastSent) {
        send({ type: "drive", a: a, b: b });
        lastSent = key;
      }
      driving = true;
    } else if (driving) {
      send({ type: "release" });
      driving = false;
      lastSent = null;
    }
    showStatus();
  }

  function letGoOfEverything() {
    keys.clear();
    if (pointer) { pointer = null; placeKnob(0, 0); stick.classList.remove("held"); }
    update(false);
  }

  function placeKnob(a, b) {
    const r = stick.clientWidth / 2;
    knob.style.transform = "translate(" + (a * r) + "px," + (-b * r) + "px)";
  }

  function pointAt(ev) {
    const box = stick.getBoundingClientRect();
    const r = box.width / 2;
    let a = (ev.clientX - (box.left + r)) / r;
    let b = ((box.top + r) - ev.clientY) / r;
    const len = Math.hypot(a, b);
    if (len > 1) { a /= len; b /= len; }
    pointer.a = Math.round(a * 1000) / 1000;
    pointer.b = Math.round(b * 1000) / 1000;
    placeKnob(pointer.a, pointer.b);
  }

  // --- What the car got -------------------------------------------------

  function drivesTheCar(st) {
    return st.you === "driving" && !st.stopped && st.line === "up";
  }

  function carState() {
    return car && car.link === "up" && car.state ? car.state : null;
  }

  // The stick's position for values on the wire: the inverse of the
  // linear map through LOW, CENTRE and HIGH (the expo is not undone).
  function positionOf(value, axis) {
    const [low, centre, high, invert] = axis;
    let x = 0;
    if (value > centre && high > centre) x = (value - centre) / (high - centre);
    else if (value < centre && centre > low) x = -(centre - value) / (centre - low);
    x = Math.max(-1, Math.min(1, x));
    return invert ? -x : x;
  }

  function shownValues() {
    const st = carState();
    if (st) return st.sent;  // null before the first frame
    if (car && car.link !== "none") return null;  // out of reach: nothing true to show
    return ownSent;
  }

  function text(el, value) { if (el.textContent !== value) el.textContent = value; }

  function showCar() {
    const open = ws && ws.readyState === WebSocket.OPEN;
    const st = open ? carState() : null;
    let line = "unknown", words = "car: unknown (no link to qel-teleop)";
    if (open && car) {
      if (car.link === "none") words = "qel-teleop cannot see the car (it runs without --to)";
      else if (!st) words = "car out of reach" + (car.error ? ": " + car.error : "");
      else if (st.line === "up") { line = "up"; words = "car: line up"; }
      else { line = "down"; words = "car: line down"; }
    }
    carLine.dataset.carLine = line;
    text(carLine, words);
    const stopped = st && st.stopped ? st.stopped : "";
    stoppedLine.dataset.stopped = stopped;
    let why = stopped ? (STOPPED_WORDS[stopped] || "stopped: " + stopped) : "";
    if (stopped === "lock" && st.lock) why += " (" + st.lock + ")";
    // The deadman/lost rule keeps the sources below masked until a hand-back.
    if (st && st.held_for && stopped) why += ", held for " + (st.held_for === st.source ? "you" : st.held_for);
    text(stoppedLine, why);
    // While the car has the stop, nobody drives, whoever sent the last frame.
    const driver = st && st.driver && !st.stopped ? st.driver : "";
    driverName.dataset.driver = driver;
    text(driverName, st ? (driver || "nobody") : "–");
    let you = "";
    if (st) {
      if (drivesTheCar(st)) you = "(you)";
      else if (st.you === "masked") you = "(masked by " + (st.masked_by || "?") + ")";
      else if (driver && driver !== st.source) you = "(another driver)";
    }
    text(youLine, you);
    const values = open ? shownValues() : null;
    text(shownA, values ? String(values[0]) : "–");
    text(shownB, values ? String(values[1]) : "–");
    text(shownDelay, st && st.delay_ms !== null && st.delay_ms !== undefined ? st.delay_ms.toFixed(3) + " ms" : "–");
    if (!open) text(shownRtt, "–");
    // STOP while the owner takes a lock; its let-go while the lock holds.
    const hasEstop = open && car && car.estop;
    const est = hasEstop && car.estop_state ? car.estop_state : null;
    const locked = !!(est && est.lock === car.estop) || !!(st && st.lock && st.lock === car.estop);
    estopButton.hidden = !hasEstop;
    letGoButton.hidden = !(hasEstop && locked);
    if (letGoButton.hidden) cancelLetGo();
    handBack.hidden = !(st && role === "driver" && (st.driver === st.source || st.held_for === st.source));
    // The watcher's stick follows what the car gets.
    if (!pointer && role !== "driver") {
      if (values && car && car.axes) placeKnob(positionOf(values[0], car.axes.a), positionOf(values[1], car.axes.b));
      else placeKnob(0, 0);
    }
  }

  function sample(st) {
    const now = performance.now();
    if (st && st.sent) samples.push({ t: now, a: st.sent[0], b: st.sent[1], stop: !!st.stopped || !st.driver });
    else samples.push({ t: now, a: null, b: null, stop: true });
    while (samples.length > 2 && samples[1].t < now - PLOT_MS) samples.shift();
  }

  function drawPlot() {
    const ctx = plot.getContext("2d");
    const w = plot.clientWidth, h = plot.clientHeight;
    const scale = window.devicePixelRatio || 1;
    if (plot.width !== Math.round(w * scale) || plot.height !== Math.round(h * scale)) {
      plot.width = Math.round(w * scale); plot.height = Math.round(h * scale);
    }
    ctx.setTransform(scale, 0, 0, scale, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const now = performance.now();
    const x = (t) => w - (now - t) / PLOT_MS * w;
    ctx.strokeStyle = "#3a404a"; ctx.lineWidth = 1;
    ctx.beginPath(); ctx.moveTo(0, h / 2); ctx.lineTo(w, h / 2); ctx.stroke();
    if (!car || !car.axes) return;
    const open = ws && ws.readyState === WebSocket.OPEN;
    // The stop frames: a red band under the time they went.
    for (let i = 0; i < samples.length; i++) {
      const s = samples[i], end = i + 1 < samples.length ? samples[i + 1].t : now;
      if (s.stop && s.a !== null) {
        ctx.fillStyle = "rgba(214, 40, 40, 0.35)";
        ctx.fillRect(Math.max(0, x(s.t)), 0, x(end) - Math.max(0, x(s.t)), h);
      }
    }
    for (const [key, colour, axis] of [["a", "#4f8cff", car.axes.a], ["b", "#ffd166", car.axes.b]]) {
      const y = (v) => h - 3 - Math.max(0, Math.min(1, (v - axis[0]) / Math.max(1, axis[2] - axis[0]))) * (h - 6);
      ctx.strokeStyle = colour; ctx.lineWidth = 2; ctx.beginPath();
      let pen = false;
      for (let i = 0; i < samples.length; i++) {
        const s = samples[i], end = i + 1 < samples.length ? samples[i + 1].t : (open ? now : s.t);
        if (s[key] === null) { pen = false; continue; }
        const x0 = Math.max(0, x(s.t)), x1 = x(end), yv = y(s[key]);
        if (x1 < 0) continue;
        if (pen) ctx.lineTo(x0, yv); else ctx.moveTo(x0, yv);
        ctx.lineTo(x1, yv);
        pen = true;
      }
      ctx.stroke();
    }
    ctx.fillStyle = "#9aa0a6"; ctx.font = "10px system-ui, sans-serif";
    ctx.fillText("A", 4, 11); ctx.fillStyle = "#ffd166"; ctx.fillText("B", 14, 11);
    ctx.fillStyle = "#9aa0a6"; ctx.fillText("10 s", w - 24, h - 4);
  }
  setInterval(drawPlot, 100);

  // STOP at once, on the press; letting it go needs a press held 1 s.
  estopButton.addEventListener("pointerdown", function (ev) {
    ev.preventDefault();
    send({ type: "stop" });
  });
  estopButton.addEventListener("keydown", function (ev) {
    if (ev.key === "Enter" || ev.key === " ") { ev.preventDefault(); send({ type: "stop" }); }
  });
  let letGoTimer = null;
  function cancelLetGo() {
    if (letGoTimer !== null) clearTimeout(letGoTimer);
    letGoTimer = null;
    letGoButton.classList.remove("holding");
  }
  letGoButton.addEventListener("pointerdown", function (ev) {
    ev.preventDefault();
    cancelLetGo();
    try { letGoButton.setPointerCapture(ev.pointerId); } catch (e) { /* gone */ }
    letGoButton.classList.add("holding");
    letGoTimer = setTimeout(function () {
      letGoTimer = null;
      letGoButton.classList.remove("holding");
      send({ type: "unstop" });
    }, LET_GO_HOLD_MS);
  });
  for (const name of ["pointerup", "pointercancel", "lostpointercapture"]) letGoButton.addEventListener(name, cancelLetGo);
  letGoButton.addEventListener("contextmenu", function (ev) { ev.preventDefault(); });
  handBack.addEventListener("click", function (ev) {
    ev.preventDefault();
    // Hand back: no more commands from this hand until it drives again.
    send({ type: "hand_back" });
  });

  stick.addEventListener("pointerdown", function (ev) {
    if (pointer) return;
    ev.preventDefault();
    pointer = { id: ev.pointerId, a: 0, b: 0 };
    try { stick.setPointerCapture(ev.pointerId); } catch (e) { /* a pointer already gone */ }
    stick.classList.add("held");
    pointAt(ev);
    update(false);
  });
  stick.addEventListener("pointermove", function (ev) {
    if (!pointer || ev.pointerId !== pointer.id) return;
    ev.preventDefault();
    pointAt(ev);
    update(false);
  });
  function pointerEnds(ev) {
    if (!pointer || ev.pointerId !== pointer.id) return;
    pointer = null;
    stick.classList.remove("held");
    placeKnob(0, 0);
    update(false);
  }
  for (const name of ["pointerup", "pointercancel", "lostpointercapture"]) stick.addEventListener(name, pointerEnds);
  stick.addEventListener("contextmenu", function (ev) { ev.preventDefault(); });
  document.addEventListener("touchmove", function (ev) { ev.preventDefault(); }, { passive: false });
  document.addEventListener("gesturestart", function (ev) { ev.preventDefault(); });

  function keyName(ev) { return (ev.key || "").toLowerCase(); }
  window.addEventListener("keydown", function (ev) {
    const k = keyName(ev);
    if (!(k in KEYS) || ev.ctrlKey || ev.metaKey || ev.altKey) return;
    ev.preventDefault();
    if (keys.has(k)) return;
    keys.add(k);
    update(false);
  });
  window.addEventListener("keyup", function (ev) {
    const k = keyName(ev);
    if (!(k in KEYS)) return;
    ev.preventDefault();
    // A letter let go with Shift changed: "W" up for "w" down.
    keys.delete(k);
    update(false);
  });
  // A page in the background, going away or losing the keyboard stops driving.
  document.addEventListener("visibilitychange", function () { if (document.hidden) letGoOfEverything(); });
  window.addEventListener("pagehide", letGoOfEverything);
  window.addEventListener("blur", letGoOfEverything);

  setInterval(function () { if (driving) update(true); }, SEND_EVERY_MS);
  setInterval(function () { send({ type: "ping", t: performance.now() }); }, PING_EVERY_MS);

  function connect() {
    const scheme = location.protocol === "https:" ? "wss://" : "ws://";
    ws = new WebSocket(scheme + location.host + "/ws?token=" + encodeURIComponent(token));
    ws.onopen = function () {
      linkRefused = false;
      send({ type: "ping", t: performance.now() }); showStatus();
    };
    ws.onmessage = function (ev) {
      let msg;
      try { msg = JSON.parse(ev.data); } catch (e) { return; }
      if (msg.type === "role") {
        if (msg.role === "driver" && role !== "driver") mustLetGo = holding();
        role = msg.role;
        update(false);
      } else if (msg.type === "sent") {
        ownSent = [msg.a, msg.b];
        if (!car || car.link === "none") sample({ sent: ownSent, driver: msg.driving ? "qel-teleop" : null, stopped: null });
      } else if (msg.type === "car") {
        car = msg;
        if (car.link !== "none") sample(carState());
      } else if (msg.type === "pong") {
        shownRtt.textContent = Math.round(performance.now() - msg.t) + " ms";
      }
      showStatus();
    };
    ws.onclose = function () {
      role = null; driving = false; lastSent = null;
      car = null; ownSent = null;
      sample(null);
      showStatus();
      // A refused token gets no WebSocket at all: ask why, and say so.
      fetch("teleop.css?token=" + encodeURIComponent(token), { cache: "no-store" }).then(function (r) {
        linkRefused = r.status === 403;
        showStatus();
        setTimeout(connect, linkRefused ? 5000 : 1000);
      }, function () {
        setTimeout(connect, 1000);
      });
    };
  }
  showStatus();
  connect();
})();
