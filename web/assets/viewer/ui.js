// The viewer's screens: a centred card for every state but live, the toolbar, chat panel and statistics overlay.
import { h, icon } from "../lib/dom.js";
import { formatId, formatTime } from "../lib/format.js";
import { endReasonText } from "../lib/errors.js";
import { penAvailable } from "./pen.js";
import { CURSOR_MODES } from "./cursor.js";
import { remoteButtons } from "./power_ui.js";
import { COMEBACK_WINDOW_MS } from "./comeback.js";
import { playableFile } from "./rec.js";
import { captureWords, inputWhy } from "../lib/capture.js";

const PEN_ICON = "M3 17.25V21h3.75L17.8 9.94l-3.75-3.75L3 17.25zm17.7-10.2a1 1 0 0 0 0-1.41l-2.34-2.34a1 1 0 0 0-1.41 0l-1.83 1.83 3.75 3.75 1.83-1.83z";

const SHOT_ICON = "M9 4 7.2 6H4a2 2 0 0 0-2 2v10a2 2 0 0 0 2 2h16a2 2 0 0 0 2-2V8a2 2 0 0 0-2-2h-3.2L15 4H9zm3 4.5a4.5 4.5 0 1 1 0 9 4.5 4.5 0 0 1 0-9zm0 2a2.5 2.5 0 1 0 0 5 2.5 2.5 0 0 0 0-5z";

const REC_ICON = "M12 5a7 7 0 1 0 0 14 7 7 0 0 0 0-14z";
const STOP_ICON = "M6 6h12v12H6z";
const CLOSE_ICON = "M6.4 5 5 6.4 10.6 12 5 17.6 6.4 19l5.6-5.6 5.6 5.6 1.4-1.4-5.6-5.6L19 6.4 17.6 5 12 10.6z";

const STEPS = ["server", "calling", "negotiating", "waiting"];

export function stateCard(t, s, act) {
  const phase = s.conn.phase;
  const busy = STEPS.includes(phase) || phase === "starting";
  const card = h("section", { class: "card", role: phase === "error" || phase === "denied" ? "alert" : "status", dataset: { phase } });
  card.append(h("h1", {}, t(`viewer.state.${phase}`)));
  if (busy) {
    card.append(h("ol", { class: "steps" },
      STEPS.map((p) => h("li", { class: p === phase ? "now" : STEPS.indexOf(p) < STEPS.indexOf(phase) ? "done" : "" }, t(`viewer.step.${p}`)))));
    card.append(h("div", { class: "spinner", "aria-hidden": "true" }));
    card.append(h("button", { type: "button", on: { click: act.cancel } }, t("common.cancel")));
    return card;
  }
  if (phase === "password") {
    let input;
    let remember;
    const submit = (e) => {
      e.preventDefault();
      const pw = input.value;
      input.value = "";
      act.password(pw, remember.checked);
    };
    if (s.conn.reason === "bad_password") card.append(h("p", { class: "error", role: "alert" }, t("viewer.bad_password")));
    card.append(h("form", { on: { submit } },
      h("label", {}, t("viewer.password"), h("input", { type: "password", autocomplete: "off", ref: (el) => (input = el) })),
      h("label", { class: "check" }, h("input", { type: "checkbox", ref: (el) => (remember = el) }), t("viewer.remember")),
      h("div", { class: "actions" },
        h("button", { type: "button", on: { click: act.cancel } }, t("common.cancel")),
        h("button", { type: "submit", class: "primary" }, t("viewer.connect")))));
    return card;
  }
  if (phase === "pin") {
    // The PIN of the invitation, asked for in words; what was typed leaves the page with the attempt.
    let input;
    const submit = (e) => {
      e.preventDefault();
      const pin = input.value.trim();
      input.value = "";
      if (pin) act.pin(pin);
    };
    card.append(s.conn.reason === "bad_pin"
      ? h("p", { class: "error", role: "alert", dataset: { role: "pin-wrong" } }, t("viewer.pin_wrong"))
      : h("p", { dataset: { role: "pin-needed" } }, t("viewer.pin_needed")));
    card.append(h("form", { on: { submit } },
      h("label", {}, t("viewer.pin"), h("input", { type: "password", inputmode: "numeric", autocomplete: "off", maxlength: 12,
        dataset: { role: "pin" }, ref: (el) => (input = el) })),
      h("div", { class: "actions" },
        h("button", { type: "button", on: { click: act.cancel } }, t("common.cancel")),
        h("button", { type: "submit", class: "primary" }, t("viewer.connect")))));
    return card;
  }
  if (phase === "identity") {
    const ask = s.ask || {};
    card.append(h("p", {}, t(ask.card === "legacy" ? "viewer.legacy" : "viewer.key_changed", { target: formatId(s.target) })));
    if (ask.key) card.append(h("p", { class: "mono" }, ask.key));
    card.append(h("div", { class: "actions" },
      h("button", { type: "button", class: "primary", on: { click: act.cancel } }, t("common.cancel")),
      h("button", { type: "button", on: { click: act.trust } }, t(ask.card === "legacy" ? "viewer.connect" : "viewer.connect_anyway"))));
    return card;
  }
  // ended, denied, error
  const said = s.said ?? s.conn.reason;
  card.append(h("p", { class: "reason", dataset: { role: "end-reason" } },
    typeof said === "string" && t.has(`viewer.reason.${said}`) ? t(`viewer.reason.${said}`) : endReasonText(t, said)));
  const back = s.comeback && (s.comeback.phase === "waiting" || s.comeback.phase === "expired") ? s.comeback : null;
  if (back) {
    card.append(back.phase === "waiting"
      ? h("p", { class: "hint", dataset: { role: "comeback", phase: back.phase } }, t("viewer.comeback.waiting", { n: back.attempts }))
      : h("p", { class: "hint", dataset: { role: "comeback", phase: back.phase } }, t("viewer.comeback.expired", { min: COMEBACK_WINDOW_MS / 60000 })));
  }
  card.append(h("div", { class: "actions" },
    h("button", { type: "button", class: "primary", on: { click: act.reconnect } }, t("viewer.reconnect")),
    back && back.phase === "waiting"
      ? h("button", { type: "button", dataset: { role: "comeback-stop" }, on: { click: act.comebackStop } }, t("viewer.comeback.stop"))
      : null));
  return card;
}

// "original" needs the host's still pictures, which only a host listing "lossless" sends.
const qualityModes = (caps) =>
  ["auto", "best", "balanced", "speed", ...(Array.isArray(caps) && caps.includes("lossless") ? ["original"] : [])];

export function toolbar(t, s, act) {
  const displays = s.screens.length > 1
    ? h("select", { "aria-label": t("viewer.display"), title: t("viewer.display"), dataset: { role: "display" },
      on: { change: (e) => act.display(e.target.value === "all" ? "all" : Number(e.target.value)) } },
    s.screens.map((d) => h("option", { value: String(d.id), selected: d.id === s.active }, d.name)),
    s.screensAll ? h("option", { value: "all", selected: s.active === "all" }, t("viewer.display.all")) : null)
    : null;
  const quality = h("select", { "aria-label": t("viewer.quality"), title: t("viewer.quality"), dataset: { role: "quality" }, on: { change: (e) => act.quality(e.target.value) } },
    qualityModes(s.caps).map((m) => h("option", { value: m, selected: m === s.quality }, t(`viewer.q.${m}`))));
  const pen = penAvailable(s.caps, s.perm)
    ? h("button", { type: "button", class: "icon", dataset: { role: "pen" }, "aria-pressed": s.pen ? "true" : "false",
      "aria-label": t("viewer.pen"), title: t("viewer.pen"), on: { click: act.pen } }, icon(PEN_ICON, 20))
    : null;
  const pointer = Array.isArray(s.caps) && s.caps.includes("cursor")
    ? h("select", { "aria-label": t("viewer.cursor"), title: t("viewer.cursor"), dataset: { role: "cursor" },
      on: { change: (e) => act.cursor(e.target.value) } },
    CURSOR_MODES.map((m) => h("option", { value: m, selected: m === s.cursorMode }, t(`viewer.cursor.${m}`))))
    : null;
  return h("header", { class: "toolbar" },
    h("span", { class: "target" }, formatId(s.target)),
    h("span", { class: "state", role: "status", dataset: { role: "state" } }, t(s.noInput ? "viewer.state.view_only" : "viewer.state.live")),
    displays,
    quality,
    pointer,
    pen,
    recordButton(t, s, act),
    h("button", { type: "button", class: "icon", dataset: { role: "shot" }, disabled: !s.frameSize || !!(s.shot && s.shot.busy),
      "aria-label": t("viewer.shot"), title: t("viewer.shot"), on: { click: act.shot } }, icon(SHOT_ICON, 20)),
    h("button", { type: "button", dataset: { role: "files" }, "aria-pressed": s.filesOpen ? "true" : "false", on: { click: act.files } }, t("viewer.files")),
    h("button", { type: "button", dataset: { role: "clip" }, "aria-pressed": s.clipOpen ? "true" : "false", on: { click: act.clip } }, t("viewer.clip")),
    h("button", { type: "button", dataset: { role: "tools" }, "aria-pressed": s.tools && s.tools.open ? "true" : "false", on: { click: act.tools } }, t("viewer.tools")),
    remoteButtons(t, s, act),
    h("button", { type: "button", dataset: { role: "report" }, "aria-pressed": s.reportOpen ? "true" : "false", on: { click: act.report } }, t("viewer.report")),
    h("button", { type: "button", dataset: { role: "chat" }, "aria-pressed": s.chatOpen ? "true" : "false", on: { click: act.chat } }, t("viewer.chat")),
    h("button", { type: "button", dataset: { role: "stats" }, "aria-pressed": s.statsOpen ? "true" : "false", on: { click: act.stats } }, t("viewer.stats")),
    h("button", { type: "button", class: "danger", on: { click: act.cancel } }, t("viewer.disconnect")));
}

// Over the picture while the host's desktop shares none: why, and what the person there can do.
export function captureNote(t, failure) {
  if (failure === null || failure === undefined) return null;
  const words = captureWords(failure);
  return h("div", { class: "capture-note", role: "alert", dataset: { role: "capture-failed", cause: words.cause } },
    h("p", { class: "why" }, t("viewer.capture_failed", { why: t(words.why) })),
    h("p", {}, t("viewer.capture_help")),
    words.detail ? h("p", { class: "detail" }, t("common.detail", { detail: words.detail })) : null);
}

// Under the toolbar while the host's desktop takes no input from here.
export function viewOnlyNote(t, reason) {
  if (!reason) return null;
  return h("div", { class: "notice", role: "status", dataset: { role: "view-only" } },
    t("viewer.view_only", { why: t(inputWhy(reason)) }));
}

// Offered when the host's "caps" lists "recording"; pressed from the request until the recording is written.
function recordButton(t, s, act) {
  if (!Array.isArray(s.caps) || !s.caps.includes("recording")) return null;
  const phase = s.rec ? s.rec.phase : "idle";
  const on = phase !== "idle";
  const label = t(on ? "viewer.rec.stop" : "viewer.rec.start");
  return h("button", { type: "button", class: on ? "icon danger" : "icon", dataset: { role: "record" }, "aria-pressed": on ? "true" : "false",
    disabled: phase === "stopping", "aria-label": label, title: label, on: { click: act.record } }, icon(on ? STOP_ICON : REC_ICON, 20));
}

// The recording's state, or how the last one ended; a written recording is offered to play.
export function recNote(t, s, errorText, act) {
  const r = s.rec;
  if (!r) return null;
  const path = act ? playableFile(r) : null;
  // With something to play the line holds the note, the Play button and why playing failed.
  if (r.phase === "idle" && s.recEnd > 0 && s.recClosed === s.recEnd) return null;
  const close = act ? closeButton(t, act.recClose) : null;
  const note = recNoteLine(t, r, errorText, path ? "rec-text" : "notice", r.phase === "idle" ? close : null);
  if (!path) return note;
  let failed = null;
  if (r.playError !== null && r.playError !== undefined) {
    const { text, detail } = errorText(t, r.playError);
    failed = h("span", { class: "field-error", role: "alert" }, t("viewer.rec.play_failed", { text }),
      detail ? " " + t("common.detail", { detail }) : "");
  }
  return h("div", { class: "notice", dataset: { role: "rec-play" } }, note,
    h("button", { type: "button", class: "primary", on: { click: () => act.recPlay(path) } }, t("viewer.rec.play")), failed, close);
}

// The × that closes a notice.
function closeButton(t, onClick) {
  return h("button", { type: "button", class: "icon close", dataset: { role: "notice-close" }, "aria-label": t("common.close"),
    title: t("common.close"), on: { click: onClick } }, icon(CLOSE_ICON, 16));
}

function recNoteLine(t, r, errorText, cls, close = null) {
  // A note of its own line carries the close button; inside the Play line that line has it.
  const end = cls === "notice" ? close : null;
  // A finished recording's note only tells; the notes of a recording under way stay in sight.
  const note = (role, ...text) => h("div", { class: cls + (role === "status" && cls === "notice" && r.phase === "idle" ? " told" : ""), role,
    dataset: { role: "rec-note" } }, ...text, end);
  if (r.phase === "asking") return note("status", t("viewer.rec.asking"));
  if (r.phase === "recording") return note("status", t("viewer.rec.on"));
  if (r.phase === "stopping") return note("status", t("viewer.rec.saving"));
  if (r.error === "denied" || r.error === "revoked") return note("alert", t(`viewer.rec.${r.error}`));
  if (r.error !== null && r.error !== undefined) {
    const { text, detail } = errorText(t, r.error);
    return note("alert", t("viewer.rec.failed", { text }), detail ? " " + t("common.detail", { detail }) : "");
  }
  if (Array.isArray(r.files)) {
    if (!r.files.length) return note("status", t("viewer.rec.empty"));
    const name = r.files[0].split("/").pop();
    return note("status", t("viewer.rec.saved", { name }));
  }
  return null;
}

export function chatPanel(t, s, act) {
  let input;
  const submit = (e) => {
    e.preventDefault();
    const text = input.value.trim();
    if (!text) return;
    act.say(text);
    input.value = "";
  };
  return h("aside", { class: "chat", "aria-label": t("viewer.chat") },
    h("ol", { class: "lines", "aria-live": "polite" }, s.chat.map((l) => (l.notice
      ? h("li", { class: "flood" }, t("dr.chat_flood"))
      : h("li", { class: l.own ? "me" : "host" },
        h("div", { class: "from" }, h("span", { class: "who" }, t(l.own ? "viewer.chat_you" : "viewer.chat_host")),
          typeof l.at === "number" ? h("time", { class: "when", datetime: new Date(l.at).toISOString() }, formatTime(l.at, t.lang)) : null),
        h("div", { class: "text" }, l.text),
        l.cut ? h("span", { class: "cut" }, " ", t("dr.chat_cut", { count: l.cut })) : null)))),
    h("form", { on: { submit } },
      h("input", { type: "text", "aria-label": t("viewer.chat_line"), ref: (el) => (input = el) }),
      h("button", { type: "submit" }, t("viewer.send"))));
}

export function overlay(t, s) {
  const o = s.overlay || {};
  const host = s.hostStats || {};
  const row = (k, v) => h("div", {}, h("dt", {}, t(k)), h("dd", {}, v));
  return h("dl", { class: "overlay", dataset: { role: "overlay" } },
    row("viewer.o.size", s.frameSize ? `${s.frameSize.w}×${s.frameSize.h}` : "–"),
    row("viewer.o.route", o.route || "–"),
    row("viewer.o.rtt", o.rtt !== undefined && o.rtt !== null ? `${o.rtt} ms` : "–"),
    row("viewer.o.fps", o.decFps !== undefined ? `${o.decFps} / ${o.recvFps ?? "–"}` : "–"),
    row("viewer.o.decode", o.decMs !== undefined && o.decMs !== null ? `${o.decMs} ms` : "–"),
    row("viewer.o.bitrate", typeof host.bitrate === "number" ? `${Math.round(host.bitrate / 1000)} kbit/s` : "–"),
    row("viewer.o.loss", typeof host.loss === "number" ? `${host.loss}` : "–"));
}

// The outcome of the last screenshot save: the file's name, or the failure's text.
export function shotNote(t, s, errorText, act) {
  const shot = s.shot;
  if (!shot || shot.busy) return null;
  if (shot.error !== undefined) {
    const { text, detail } = errorText(t, shot.error);
    return h("div", { class: "notice", role: "alert", dataset: { role: "shot-note" } }, h("span", {}, t("viewer.shot_not_saved"), " ", text,
      detail ? " " + t("common.detail", { detail }) : ""), act ? closeButton(t, act.shotClose) : null);
  }
  if (typeof shot.saved === "string") {
    return h("div", { class: "notice told", role: "status", dataset: { role: "shot-note" } }, t("viewer.shot_saved", { name: shot.saved }));
  }
  return null;
}

export function noticeBar(t, s, act) {
  if (s.idleLeft !== null && s.idleLeft !== undefined) {
    return h("div", { class: "notice", role: "alert" }, t("viewer.idle", { secs: s.idleLeft }),
      h("button", { type: "button", on: { click: act.stay } }, t("viewer.stay")));
  }
  if (s.limitLeft !== null && s.limitLeft !== undefined) {
    return h("div", { class: "notice", role: "status" }, t("viewer.limit", { secs: s.limitLeft }));
  }
  return null;
}
