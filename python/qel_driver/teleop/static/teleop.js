// SPDX-License-Identifier: MIT
// The driving page: a stick (Pointer Events) and the keys, as a deadman.
// While held, the position goes to qel-teleop at once on a change and at
// least every 40 ms; on release, a "release" and then nothing.
"use strict";
(function () {
  const SEND_EVERY_MS = 40;
  const PING_EVERY_MS = 1000;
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
    if (ws && ws.readyState === WebSocket.OPEN) {
      if (role === "watcher") { text = "connected, watching"; state = "watcher"; }
      else if (driving) { text = "connected, driving"; state = "driving"; }
      else { text = "connected"; state = "driver"; }
    } else if (ws && ws.readyState === WebSocket.CONNECTING) {
      text = "connecting…"; state = "connecting";
    }
    statusLine.textContent = text;
    statusLine.dataset.state = state;
    banner.hidden = role !== "watcher";
    stick.classList.toggle("watch", role === "watcher");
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
    ws.onopen = function () { send({ type: "ping", t: performance.now() }); showStatus(); };
    ws.onmessage = function (ev) {
      let msg;
      try { msg = JSON.parse(ev.data); } catch (e) { return; }
      if (msg.type === "role") {
        if (msg.role === "driver" && role !== "driver") mustLetGo = holding();
        role = msg.role;
        update(false);
      } else if (msg.type === "sent") {
        shownA.textContent = msg.a;
        shownB.textContent = msg.b;
      } else if (msg.type === "pong") {
        shownRtt.textContent = Math.round(performance.now() - msg.t) + " ms";
      }
      showStatus();
    };
    ws.onclose = function () {
      role = null; driving = false; lastSent = null;
      shownRtt.textContent = "–";
      showStatus();
      setTimeout(connect, 1000);
    };
  }
  showStatus();
  connect();
})();
