// Privacy over the picture: the host's masked areas as covered boxes laid over the shown picture, a button
// closing the tab of a password page where the host names one; the privacy-mode switch and its answer.
import { h } from "../lib/dom.js";
import { letterbox } from "./input.js";

let observer = null;

// The boxes, in fractions of the picture, inside a layer kept over the letterboxed picture as the stage resizes.
export function privacyLayer(t, s, act, frameSize, stage) {
  if (observer) observer.disconnect();
  observer = null;
  if (!s.boxes.length) return null;
  const layer = h("div", { class: "privacy-layer", dataset: { role: "privacy-layer" } }, s.boxes.map((b) => {
    const closing = b.tab && s.closing.includes(b.tab);
    return h("div", { class: b.finance ? "privacy-box finance" : "privacy-box", dataset: { role: "privacy-box", tab: String(b.tab) },
      ref: (el) => Object.assign(el.style, { left: `${b.x * 100}%`, top: `${b.y * 100}%`, width: `${b.w * 100}%`, height: `${b.h * 100}%` }) },
    h("span", { class: "label" }, t(b.finance ? "viewer.privacy.finance" : b.manual ? "viewer.privacy.manual" : "viewer.privacy.masked")),
    b.tab
      ? h("button", { type: "button", dataset: { role: "privacy-close" }, disabled: !!closing, on: { click: (e) => {
        e.stopPropagation();
        act.privacyClose(b.tab);
      }, pointerdown: (e) => e.stopPropagation() } }, t(closing ? "viewer.privacy.closing" : "viewer.privacy.close"))
      : null);
  }));
  const place = () => {
    const size = frameSize || { w: 0, h: 0 };
    const a = letterbox({ left: 0, top: 0, width: stage.clientWidth, height: stage.clientHeight }, size.w, size.h);
    Object.assign(layer.style, { left: `${a.left}px`, top: `${a.top}px`, width: `${a.width}px`, height: `${a.height}px` });
  };
  place();
  if (typeof ResizeObserver === "function") {
    observer = new ResizeObserver(place);
    observer.observe(stage);
  }
  return layer;
}

export function privacyNote(t, s) {
  let text = null;
  let bad = false;
  if (s.asked !== null) text = t(s.asked ? "viewer.privacy.mode.asking" : "viewer.privacy.mode.asking_off");
  else if (s.mode === "awaiting_host") text = t("viewer.privacy.mode.awaiting_host");
  else if (s.mode === "on") text = t("viewer.privacy.mode.on");
  else if (s.mode === "off" && s.reason) text = t("viewer.privacy.mode.off_why", { reason: why(t, s.reason) });
  else if (s.mode === "failed" || s.mode === "denied") {
    text = t(`viewer.privacy.mode.${s.mode}`, { reason: why(t, s.reason) });
    bad = true;
  }
  if (!text) return null;
  return h("div", { class: bad ? "notice error" : "notice", role: bad ? "alert" : "status", dataset: { role: "privacy-state", state: s.mode || "" } }, text);
}

function why(t, reason) {
  const key = `viewer.privacy.why.${reason}`;
  return t.has(key) ? t(key) : t("viewer.why.other");
}

// The privacy-mode switch; where the host's "caps" does not offer it, the switch stays, disabled, saying why.
export function privacyButton(t, s, act, input) {
  if (!input) return null;
  if (!s.offered) {
    return h("span", { class: "unavailable", dataset: { role: "privacy-unavailable" } },
      h("button", { type: "button", dataset: { role: "privacy" }, disabled: true, "aria-describedby": "privacy-why",
        title: t("viewer.privacy.unoffered") }, t("viewer.privacy")),
      h("span", { id: "privacy-why", class: "muted why" }, t("viewer.privacy.unoffered")));
  }
  const on = s.mode === "on" || s.mode === "awaiting_host";
  return h("button", { type: "button", dataset: { role: "privacy" }, "aria-pressed": on ? "true" : "false",
    on: { click: () => act.privacyMode(!on) } }, t("viewer.privacy"));
}
