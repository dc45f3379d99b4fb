// The consent window of one session: the request card, then the session drawer (or its collapsed bar), then
// the end of the session.
import { invoke, listen } from "./bridge.js";
import { h, replace } from "./lib/dom.js";
import { busyControl } from "./lib/busy.js";
import { endReasonText, errorText } from "./lib/errors.js";
import { DRAWER, contentGeometry, drawerGeometry, windowOps } from "./lib/win.js";
import { quiet, setupPage } from "./lib/page.js";
import { requestCard } from "./accept/request.js";
import { drawerView } from "./accept/drawer.js";
import { fullPerm, unavailablePerms } from "./accept/perm.js";
import { chatLog } from "./lib/chat.js";
import { cameraRelay } from "./accept/media.js";
import { sessionWatch } from "./accept/watch.js";

const session = new URLSearchParams(location.search).get("session") || "";
const win = windowOps(invoke);
let t = setupPage(invoke, listen, (next) => {
  t = next;
  render(true);
});

// Everything the window knows of its session.
const state = {
  mode: "waiting",  // waiting, request, drawer, bar, ended
  info: null,
  name: "",
  chosen: null,
  // Until the settings say the warning was seen, Accept shows it: a request can come before they are read.
  scamSeen: false,
  accepted: false,
  perm: null,
  startedAt: Date.now(),
  chat: chatLog(),
  unread: false,
  transfers: new Map(),
  questions: [],
  notices: new Map(),
  reason: null,
  windows: null, // the windows list once asked for
  console: null, // "user" or "admin" once a console was allowed here
  keys: null, // BitLocker keys on screen
  voice: null,
  voiceVolume: 100,
  hostRecording: false, // this computer records the session
  viewerRecording: false, // the technician records this computer's screen
  steered: false, // a viewer steers this computer's mouse or keyboard right now
  unavailable: new Map(), // permissions this computer cannot grant, with the reason
  scam: null, // after a scam report: { pending } until the host says { sent, blocked, known }
};
// This computer's camera, relayed while the host has it on.
const relay = cameraRelay({ invoke, session, media: navigator.mediaDevices, onChange: () => view?.renderMedia?.() });

const page = h("div", { class: "page" });
document.body.replaceChildren(page);
let view = null;
let shownMode = null;

async function place(kind, rows = 0) {
  const scale = (await quiet(win.scaleFactor(), 1)) || 1;
  const monitor = await quiet(win.primaryMonitor());
  const g = drawerGeometry(kind, monitor, scale, rows);
  await quiet(win.setSize(g.width, g.height));
  await quiet(win.setPosition(g.x, g.y));
}

// The request's window as wide as its permissions' labels and as tall as its card, within the monitor's work
// area; once more when the card changes.
let fitted = null;
async function fitRequest() {
  const main = page.querySelector("main");
  if (!main) return;
  // What sticks out of the card on the right, with the card's padding that should stand beside it.
  const card = main.firstElementChild;
  const stuck = card ? Math.max(0, card.scrollWidth - card.clientWidth) : 0;
  const over = stuck > 0 ? stuck + (parseFloat(getComputedStyle(card).paddingRight) || 0) : 0;
  const width = Math.max(DRAWER.open.width, Math.ceil(main.getBoundingClientRect().width + over));
  const height = Math.ceil(main.getBoundingClientRect().height);
  if (fitted && fitted.width === width && fitted.height === height) return;
  fitted = { width, height };
  const scale = (await quiet(win.scaleFactor(), 1)) || 1;
  const monitor = await quiet(win.primaryMonitor());
  const g = contentGeometry(width, height, monitor, scale);
  await quiet(win.setSize(g.width, g.height));
  await quiet(win.setPosition(g.x, g.y));
}

const fitWatch = new ResizeObserver(() => {
  if (state.mode === "request") fitRequest();
});

// The collapsed bar's rows below its first: one while the technician hears this computer's microphone, one while
// the session is recorded on either side.
const barRows = () => (state.voice?.mic ? 1 : 0) + (state.viewerRecording || state.hostRecording ? 1 : 0);
let placedRows = null;
function placeBar() {
  placedRows = barRows();
  place("bar", placedRows);
}

function collapse() {
  if (state.mode !== "drawer") return;
  state.mode = "bar";
  render();
  placeBar();
}

function expand() {
  if (state.mode !== "bar") return;
  state.mode = "drawer";
  state.unread = false;
  render();
  place("open");
}

// Builds the screen of the current mode; `force` rebuilds it in a new language.
function render(force = false) {
  if (!force && state.mode === shownMode && view) {
    view.refresh?.();
    return;
  }
  shownMode = state.mode;
  document.documentElement.classList.toggle("bar-mode", state.mode === "bar");
  if (state.mode === "waiting") {
    view = null;
    replace(page, h("main", { class: "waiting" }, h("h1", { id: "waiting-title", tabindex: "-1" }, t("acc.title")),
      h("p", { role: "status" }, t("acc.waiting"))));
    return;
  }
  if (state.mode === "request") {
    const card = requestCard({ t, invoke, session, state, onRefused: () => quiet(win.close()) }, state.info);
    view = null;
    replace(page, h("main", {}, card.root));
    card.focus();
    fitWatch.disconnect();
    fitWatch.observe(page.querySelector("main"));
    return;
  }
  if (state.mode === "ended") {
    view = null;
    // Ended with End here, the host still says "closed": the window knows who it was.
    const said = state.reason === "closed" && state.endedHere ? "host_ended" : state.reason;
    const reason = said ? endReasonText(t, said) : null;
    const close = h("button", { id: "close", type: "button", class: "primary", on: { click: () => quiet(win.close()) } },
      t("common.close"));
    replace(page, h("main", { class: "ended" }, h("h1", { id: "ended-title", tabindex: "-1" }, t("dr.ended")),
      state.scam ? scamOutcome() : reason ? h("p", { id: "end-reason" }, t("dr.reason", { reason })) : null,
      h("div", { class: "actions" }, close)));
    close.focus();
    return;
  }
  const d = drawerView({ t, invoke, session, state, collapse, expand, relay });
  view = d;
  replace(page, state.mode === "bar" ? d.bar : h("main", {}, d.drawer));
  if (state.mode === "drawer") d.heading.focus();
}

// What a scam report did: the session ended, the caller's device blocked or why not, the report sent or not. A
// report the service did not get can be sent again from here; the host keeps it meanwhile.
function scamOutcome() {
  const s = state.scam;
  const name = state.name || "?";
  if (s.pending) {
    return h("div", { id: "scam-outcome", role: "status" }, h("p", { class: "muted" }, t("dr.scam_sending")));
  }
  if (!s.known) return h("div", { id: "scam-outcome", role: "alert" }, h("p", {}, t("dr.scam_unknown")));
  const error = h("div", { class: "field-error", role: "alert" });
  let again = null;
  if (!s.sent) {
    again = h("button", { id: "scam-again", type: "button" }, t("dr.scam_again"));
    const run = busyControl(again);
    again.addEventListener("click", async () => {
      replace(error);
      const r = await run(() => invoke("report_scam", { session }));
      if ("error" in r) return replace(error, errorText(t, r.error).text);
      state.scam = { pending: true };
      render();
    });
  }
  return h("div", { id: "scam-outcome" },
    h("p", { id: "scam-blocked" }, t(s.blocked ? "dr.scam_blocked" : "dr.scam_not_blocked", { name })),
    h("p", { id: "scam-sent", role: s.sent ? "status" : "alert" }, t(s.sent ? "dr.scam_sent" : "dr.scam_not_sent")),
    again, error);
}

// A desktop whose masking cannot cover every program's window says so once in the drawer.
function maskingNotice(facts) {
  if (facts && facts.masking_partial === true) state.notices.set("masking", true);
}

function startSession(ev) {
  state.name = ev.from_name || state.name;
  maskingNotice(ev);
  state.perm = fullPerm(ev.perm);
  state.startedAt = Date.now();
  // Each session starts with its own list: what moved in an earlier one is not this session's.
  if (state.mode !== "drawer" && state.mode !== "bar") state.transfers = new Map();
  state.endedHere = false;
  state.mode = "drawer";
  render();
  place("open");
}

listen("host-event", (e) => {
  const ev = e.payload || {};
  if (ev.session !== session) return;
  let askedChanged = false;
  switch (ev.type) {
    case "incoming_request":
      state.info = ev;
      state.chosen = null;
      state.name = ev.from_name || ev.from_id;
      if (state.mode === "waiting" || state.mode === "request") {
        state.mode = "request";
        render(true);
      }
      break;
    case "session_started":
      startSession(ev);
      break;
    case "perm_changed":
      state.perm = fullPerm(ev.perm);
      break;
    case "chat":
      if (!state.chat.peer(ev.text, Date.now())) return;
      if (state.mode === "bar") state.unread = true;
      break;
    case "transfer": {
      // The host names the files once; its progress and end events leave them out.
      // File-manager actions count apart from transfers, so their numbers never meet.
      const key = `${ev.kind === "fm" ? "fm" : "tr"}:${ev.id}`;
      const before = state.transfers.get(key);
      const named = Array.isArray(ev.files) && ev.files.length > 0;
      state.transfers.set(key, named || !before ? ev : { ...ev, files: before.files });
      // A copy from this computer waits for an answer in the "request" state; any later state settles it.
      const asked = state.questions.some((q) => q.kind === "file" && q.id === ev.id);
      const asking = ev.direction === "from_host" && ev.state === "request";
      if (asked && !asking) state.questions = state.questions.filter((q) => !(q.kind === "file" && q.id === ev.id));
      if (asking && !asked) state.questions.push({ kind: "file", id: ev.id, event: ev });
      askedChanged = asked !== asking;
      break;
    }
    case "module_request":
      state.questions.push({ kind: "module", id: ev.id, module: ev.module, args: ev.args });
      break;
    case "module_state":
      // The host reports a state of a request once its question is settled (answered, withdrawn or timed out).
      if (!state.questions.some((q) => q.kind === "module" && q.id === ev.id)) return;
      state.questions = state.questions.filter((q) => !(q.kind === "module" && q.id === ev.id));
      break;
    case "trust_request":
      state.questions.push({ kind: "trust", name: ev.from_name || ev.from_id });
      break;
    case "idle_warning":
      state.notices.set("idle", ev);
      break;
    case "lock_after":
      if (ev.on) state.notices.set("lock", ev);
      else state.notices.delete("lock");
      break;
    case "input_guard_suspicious":
      state.notices.set("guard", ev);
      break;
    case "capture_state":
      if (typeof ev.state === "string" && ev.state !== "") state.notices.set("capture", ev.state);
      else if (state.notices.has("capture")) state.notices.delete("capture");
      else return;
      break;
    case "privacy_alert":
      // A window that may show private data came up right after the technician's action: said until it goes.
      if (ev.remote !== true || typeof ev.app !== "string") return;
      state.notices.set("privacy", ev);
      if (state.mode === "bar") return expand();
      break;
    case "privacy_alert_ended":
      if (state.notices.get("privacy")?.app !== ev.app) return;
      state.notices.delete("privacy");
      break;
    case "local_recording":
      state.hostRecording = ev.on === true;
      // A write of the recording on this computer failed: said while it lasts; once writing goes on again, the
      // notice says the recording has a gap where the disk was full.
      if (ev.gaps) state.notices.set("rec_gaps", ev);
      break;
    case "recording":
      state.viewerRecording = ev.on === true;
      break;
    case "bitlocker_key_request":
      if (!state.questions.some((q) => q.kind === "bitlocker" && q.id === ev.id)) {
        state.questions.push({ kind: "bitlocker", id: ev.id, drive: ev.drive });
      }
      break;
    case "bitlocker_key_show":
      state.questions = state.questions.filter((q) => !(q.kind === "bitlocker" && q.id === ev.id));
      view?.renderQuestions();
      view?.screen.showKeys(ev);
      return;
    case "bitlocker_key_state":
      state.questions = state.questions.filter((q) => !(q.kind === "bitlocker" && q.id === ev.id));
      view?.screen.keyState(ev);
      break;
    case "voice":
      state.voice = { speaker: ev.speaker === true, mic: ev.mic === true };
      break;
    case "camera":
      if (ev.on === true) relay.start();
      else relay.ended();
      break;
    case "scam_reported":
      if (ev.session !== session || !state.scam) return;
      state.scam = { sent: ev.sent === true, blocked: ev.blocked === true, known: typeof ev.from_id === "string" && ev.from_id !== "" };
      if (state.mode === "ended") render();
      return;
    case "session_ended":
      relay.ended();
      state.reason = ev.reason || null;
      if (state.mode === "bar") place("open");
      state.mode = "ended";
      render();
      return;
    default:
      return;
  }
  // Only the part the event changed is rebuilt, so the focus stays where it is elsewhere in the drawer.
  const part = {
    chat: "renderChat", module_request: "renderQuestions", trust_request: "renderQuestions", module_state: "renderQuestions",
    idle_warning: "renderNotices", lock_after: "renderNotices", input_guard_suspicious: "renderNotices", capture_state: "renderNotices",
    privacy_alert: "renderNotices", privacy_alert_ended: "renderNotices",
    local_recording: "renderRecording", recording: "renderRecording",
    bitlocker_key_request: "renderQuestions", bitlocker_key_state: "renderQuestions",
    perm_changed: "syncPerm", voice: "renderMedia", camera: "renderMedia",
  }[ev.type];
  if (state.mode === "bar" && placedRows !== barRows()) placeBar();
  if (view && state.mode === "bar") view.refresh();
  else if (view && state.mode === "drawer" && ev.type === "transfer") {
    view.renderTransfers();
    if (askedChanged) view.renderQuestions();
  } else if (view && state.mode === "drawer" && part) view[part]();
});
setInterval(() => view?.tick(), 1000);

const watch = sessionWatch(invoke);
setInterval(async () => {
  const changed = await watch.poll();
  if (changed.steered) {
    state.steered = watch.steered;
    view?.renderSteered();
  }
  if (changed.epoch && state.mode === "waiting") readSession();
}, 1000);
listen("drawer-collapse", collapse);
listen("drawer-open", () => {
  if (state.mode === "bar") expand();
  else quiet(win.focus());
});

// The session as the shell knows it: a request card or the drawer. A reading overtaken by a later one is dropped.
async function readSession() {
  const info = await watch.session(() => quiet(invoke("get_session", { session })));
  if (!info || state.mode !== "waiting") return;
  state.info = info;
  state.name = info.from_name || info.from_id;
  if (info.active) {
    state.perm = fullPerm(info.perm);
    maskingNotice(info);
    state.mode = "drawer";
  } else {
    state.mode = "request";
  }
  render();
}

// What this desktop cannot do at all, read once: a request or drawer already shown is built again with it.
async function readUnavailable() {
  const unavailable = unavailablePerms(await quiet(invoke("linux_status")));
  if (unavailable.size === 0) return;
  state.unavailable = unavailable;
  if (state.mode === "request" || state.mode === "drawer") render(true);
}

async function start() {
  render();
  const [, config] = await Promise.all([readSession(), quiet(invoke("get_config")), readUnavailable()]);
  if (config && config.scam_warning_seen === true) state.scamSeen = true;
}
start();
