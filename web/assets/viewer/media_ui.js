// The sound, voice, camera and wallpaper controls (each only when the host's "caps" offers it), the host's
// notices, and the small movable box with the host's camera picture.
import { h } from "../lib/dom.js";
import { WALLPAPER_CHOICES, audioText, cameraText, voiceTexts } from "./media.js";

const k = (key) => `viewer.media.${key}`;
// A state the page has no words for gets a general sentence, never the host's code.
const said = (t, key) => (t.has(k(key)) ? t(k(key)) : t(k("other")));

// Why the computer's sound cannot be had in this session: not allowed, or nothing to send; null when it can.
export function audioBlocked(audio, perm) {
  if (perm && perm.audio === false) return "no_permission";
  if (!audio.on && (audio.reason === "unsupported" || audio.reason === "no_device")) return audio.reason;
  return null;
}

export function mediaBar(t, m, act, perm = null) {
  const has = (f) => m.features.includes(f);
  const toggle = (role, pressed, label, click, why = null) =>
    h("button", { type: "button", dataset: { role }, "aria-pressed": pressed ? "true" : "false", disabled: !!why,
      title: why || null, on: { click } }, label);
  const items = [];
  if (has("audio")) {
    // Sound this session may not have, or the computer cannot send, is no switch to press: it stays off, saying why.
    const blocked = audioBlocked(m.audio, perm);
    const wanted = m.audio.wanted && !blocked;
    items.push(toggle("audio", wanted, t(k(wanted ? "audio_stop" : "audio_start")), () => act.audio(),
      blocked ? t(k(`audio_${blocked}`)) : null));
    if (!blocked) {
      items.push(h("label", { class: "volume" }, t(k("volume")),
        h("input", { type: "range", min: "0", max: "100", step: "1", value: String(m.volume), dataset: { role: "volume" },
          "aria-label": t(k("volume")), on: { change: (e) => act.volume(e.target.value) } })));
    }
    const a = blocked ? `audio_${blocked}` : audioText(m.audio);
    if (a) items.push(h("span", { class: "muted", role: "status", dataset: { role: "audio-state" } }, said(t, a, m.audio.reason)));
  }
  if (has("voice")) {
    items.push(toggle("talk", m.voice.talk, t(k(m.voice.talk ? "talk_stop" : "talk_start")), () => act.talk()));
    items.push(toggle("mic", m.voice.mic, t(k(m.voice.mic ? "mic_stop" : "mic_start")), () => act.mic()));
    const v = voiceTexts(m.voice);
    if (v.length) {
      items.push(h("span", { class: "muted", role: "status", dataset: { role: "voice-state" } },
        v.map((key) => said(t, key, key.replace(/^[a-z]+_/, ""))).join(" · ")));
    }
  }
  if (has("camera")) {
    items.push(toggle("camera", m.camera.wanted, t(k(m.camera.wanted ? "camera_stop" : "camera_start")), () => act.camera()));
    const c = cameraText(m.camera);
    if (c) items.push(h("span", { class: "muted", role: "status", dataset: { role: "camera-state" } }, said(t, c, m.camera.state)));
  }
  if (has("wallpaper")) {
    items.push(h("label", {}, t(k("wallpaper")),
      h("select", { dataset: { role: "wallpaper" }, on: { change: (e) => act.wallpaper(e.target.value) } },
        WALLPAPER_CHOICES.map((c) => h("option", { value: c, selected: c === m.wallpaper.choice }, t(k(`wp_${c}`)))))));
    if (m.wallpaper.hidden !== null) {
      items.push(h("span", { class: "muted", dataset: { role: "wallpaper-state" } },
        t(k(m.wallpaper.hidden ? "wp_is_hidden" : "wp_is_shown")) + (m.wallpaper.auto ? ` (${t(k("wp_auto"))})` : "")));
    }
  }
  if (!items.length) return null;
  return h("div", { class: "toolbar media", dataset: { role: "media" } }, items);
}

// The host's notices: the recording at the computer while it lasts, and the windows the host hides.
export function hostNotices(t, m) {
  const out = [];
  if (m.hostRecording) {
    out.push(h("div", { class: "notice host-rec", role: "status", dataset: { role: "host-recording" } },
      h("span", { class: "rec-dot", "aria-hidden": "true" }), t(k("host_recording"))));
  }
  if (m.hidden.length) {
    out.push(h("div", { class: "notice", role: "status", dataset: { role: "hidden-windows" } },
      t(k("hidden_windows"), { count: m.hidden.length }), " ",
      h("span", { class: "apps" }, [...new Set(m.hidden.map((i) => i.app))].join(", "))));
  }
  return out.length ? h("div", {}, out) : null;
}

// The camera box: one element kept across renders; each new picture is acknowledged once it loaded or failed.
export function cameraBox(t, onShown, onMove) {
  const img = h("img", { alt: t(k("camera_alt")), draggable: "false" });
  const box = h("div", { class: "camera-box", hidden: true, dataset: { role: "camera-box" }, "aria-label": t(k("camera_alt")) }, img);
  let seq = 0;
  const done = () => {
    if (seq) onShown(seq);
    seq = 0;
  };
  img.addEventListener("load", done);
  img.addEventListener("error", done);
  // Dragged by the picture; the place is kept by the owner as fractions of the parent's size.
  let drag = null;
  box.addEventListener("pointerdown", (e) => {
    const r = box.getBoundingClientRect();
    drag = { dx: e.clientX - r.left, dy: e.clientY - r.top };
    box.setPointerCapture?.(e.pointerId);
    e.preventDefault();
    e.stopPropagation();
  });
  box.addEventListener("pointermove", (e) => {
    if (!drag || !box.offsetParent) return;
    const p = box.offsetParent.getBoundingClientRect();
    const x = Math.min(Math.max(0, e.clientX - p.left - drag.dx), Math.max(0, p.width - box.offsetWidth));
    const y = Math.min(Math.max(0, e.clientY - p.top - drag.dy), Math.max(0, p.height - box.offsetHeight));
    box.style.left = `${x}px`;
    box.style.top = `${y}px`;
    box.style.right = "auto";
    onMove(x, y);
  });
  const stop = () => (drag = null);
  box.addEventListener("pointerup", stop);
  box.addEventListener("pointercancel", stop);
  for (const ev of ["pointerdown", "pointerup", "click", "wheel", "contextmenu"]) box.addEventListener(ev, (e) => e.stopPropagation());

  let shownSeq = 0;
  return {
    box,
    update(c) {
      box.hidden = !c.wanted;
      if (!c.wanted || !c.frame) {
        if (!c.wanted) {
          img.removeAttribute("src");
          shownSeq = 0;
        }
        return;
      }
      if (c.frame.seq === shownSeq) return;
      shownSeq = c.frame.seq;
      seq = c.frame.seq;
      img.src = `data:image/jpeg;base64,${c.frame.jpeg}`;
    },
  };
}
