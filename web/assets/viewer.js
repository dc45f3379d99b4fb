// The technician's window: signalling, the loopback bridge to the native peer connection, the identity and
// password checks, the picture, input, chat, the file manager, the clipboard and the technician's tools.
import { invoke, invokeRaw, listen } from "./bridge.js";
import { h, replace } from "./lib/dom.js";
import { chatLog } from "./lib/chat.js";
import { store, subscribe } from "./lib/store.js";
import { quiet, setupPage } from "./lib/page.js";
import { knownKind, readHostMsg, routeOf } from "./viewer/hostmsg.js";
import { VOLUME_KEY, mediaController } from "./viewer/media.js";
import { cameraBox, hostNotices, mediaBar } from "./viewer/media_ui.js";
import { stillView } from "./viewer/still.js";
import { isTrustedToken, proofMsg, signalClient } from "./viewer/signal.js";
import { bridgeClient } from "./viewer/rtc.js";
import { canReopen, initialSession, saidReason, step, windowMark } from "./viewer/session.js";
import { fingerprintList } from "./viewer/fingerprints.js";
import { renderer } from "./viewer/render.js";
import { framePresenter } from "./viewer/present.js";
import { inputState, letterbox, pointerFraction, wheelMsg } from "./viewer/input.js";
import { penAvailable, penStrokes } from "./viewer/pen.js";
import { CURSOR_KEY, CURSOR_MAX_PX, CURSOR_MODES, cursorCss, cursorFit, cursorShapes, initialCursorMode, scaledCursorUrl } from "./viewer/cursor.js";
import { frameCounter, initialQuality, qualityMsg, sampleOf, vstats } from "./viewer/stats.js";
import { captureNote, chatPanel, noticeBar, overlay, recNote, shotNote, stateCard, toolbar, viewOnlyNote } from "./viewer/ui.js";
import { shotName, stampName } from "./viewer/shot.js";
import { playableFile, recorder } from "./viewer/rec.js";
import { REPORT_FIELDS, REPORT_SHOTS_MAX, reportCommand, reportDocument, reportLabels, reportName } from "./viewer/report.js";
import { journalExtra, journalFacts, journalSections, transferFiles } from "./lib/journal_report.js";
import { logoFromFile, pickLogoFile } from "./viewer/logo.js";
import { reportPanel } from "./viewer/report_ui.js";
import { toBase64 } from "./lib/base64.js";
import { formatId } from "./lib/format.js";
import { errorText } from "./lib/errors.js";
import { fileManager, remoteChanges } from "./viewer/files.js";
import { filesPanel } from "./viewer/files_ui.js";
import { clipboard } from "./viewer/clip.js";
import { clipPanel, dropArea } from "./viewer/clip_ui.js";
import { toolsController } from "./viewer/tools/controller.js";
import { toolsPanel } from "./viewer/tools.js";
import { nextSort } from "./viewer/tools/modules.js";
import { fullscreenKeys, grabCanvas, sessionTraces } from "./viewer/traces.js";
import { remoteTools } from "./viewer/remote.js";
import { consolePanel } from "./viewer/console_ui.js";
import { powerMenu, resizeNote } from "./viewer/power_ui.js";
import { focusNote, typingPanel } from "./viewer/typing_ui.js";
import { privacyLayer, privacyNote } from "./viewer/privacy_ui.js";
import { bitlockerBox } from "./viewer/bitlocker_ui.js";
import { comebackWatch } from "./viewer/comeback.js";

const QUALITY_KEY = "krv.quality";
// A notice that only tells (a screenshot or a recording saved) goes after this long; an error stays until closed.
const NOTICE_MS = 6000;
// At most this many notices show above the picture at once: the newest.
const NOTICES_MAX = 3;
const RENDERER_KEY = "krv.renderer";
const REGISTER_WAIT_MS = 30000;

invoke("viewer_ready").catch(() => {});
let t = setupPage(invoke, listen, (next) => {
  t = next;
  render();
});

const params = new URLSearchParams(location.search);
const target = (params.get("target") || "").trim();
const win = windowMark(params.get("w"));
// Private storage may refuse: what it does not keep is picked again next time.
const keep = (key, value) => {
  try {
    if (value) localStorage.setItem(key, value);
    else localStorage.removeItem(key);
  } catch {
    // Nothing to keep it in.
  }
};
const stored = (key) => {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
};
function emptyFolder() {
  return { path: "", parent: null, entries: [], more: false, error: null, loading: false, consent: false };
}
const secretName = (tgt) => "pw_" + tgt.replace(/[^A-Za-z0-9]/g, "_");
const isDeviceId = (tgt) => /^\d{9}$/.test(tgt);

const ui = store({
  conn: initialSession(),
  comeback: null,
  target,
  ask: null,
  screens: [],
  active: null,
  screensAll: false,
  quality: initialQuality(params.get("q"), stored(QUALITY_KEY)),
  chat: [],
  chatOpen: false,
  statsOpen: true,
  overlay: null,
  hostStats: null,
  frameSize: null,
  idleLeft: null,
  limitLeft: null,
  caps: [],
  perm: null,
  pen: false,
  cursorMode: initialCursorMode(stored(CURSOR_KEY)),
  filesOpen: false,
  files: { local: emptyFolder(), remote: emptyFolder(), transfers: [] },
  clipOpen: false,
  clip: null,
  shot: null,
  shotCount: 0,
  reportOpen: false,
  report: null,
  rec: { phase: "idle", error: null, files: null },
  // The end of the last recording as shown, and the one the person closed or that went by itself.
  recEnd: 0,
  recClosed: 0,
  tools: null,
  remote: null,
  // The host's word that its desktop shares no picture (its failure text), until a frame comes.
  captureFail: null,
  // Why the viewer's input cannot reach the host's desktop; null while it can.
  noInput: null,
});

// The service report's texts as typed, and the screenshots of this session that go into it.
const TECH_KEY = "krv.report.tech";
const COMPANY_KEY = "krv.report.company";
const CONTACT_KEY = "krv.report.contact";
const LOGO_KEY = "krv.report.logo";
const reportForm = { tech: stored(TECH_KEY) || "", company: stored(COMPANY_KEY) || "", contact: stored(CONTACT_KEY) || "",
  logo: stored(LOGO_KEY) || "" };
// Whether the picture comes through a relay, as the connection's statistics last said; null before they did.
let relayedRoute = null;
const sessionShots = [];
let liveSince = null;

// One connection attempt: its sockets, the values of its negotiation and its timers.
let run = null;
// The connection's chat, as shown.
let chat = chatLog();
let password = null;
let rememberPw = false;
// The password in use is the one remembered for this target: refused by the host, it is forgotten.
let storedPw = false;
let message = null;
let ticket = null;
// The invitation's PIN as typed, for the next attempt only.
let pin = null;

const now = () => performance.now();
// The last journal line heard before this connection went live: what follows it is this connection's.
let journalMark = null;
const journalSinceLive = (lines) => {
  const at = journalMark === null ? -1 : lines.indexOf(journalMark);
  return lines.slice(at + 1).map((l) => l.entry);
};

function dispatch(ev) {
  const before = ui.get().conn.phase;
  const r = step(ui.get().conn, ev, now());
  // Said as the session ended, while this connection's journal lines are still at hand.
  const ends = r.state.phase !== before && ["ended", "denied", "error"].includes(r.state.phase);
  ui.set(ends ? { conn: r.state, endSaid: saidReason(r.state.reason, journalSinceLive(tools.state.journal)) } : { conn: r.state });
  if (r.state.phase !== before) comeback.conn(r.state.phase, now());
  if (r.state.phase === "password" && r.state.reason === "bad_password" && storedPw) {
    storedPw = false;
    password = null;
    quiet(invoke("secret_del", { name: secretName(target) }));
  }
  for (const effect of r.effects) perform(effect).catch((e) => console.warn(e));
}

async function perform(effect) {
  const c = run;
  if (!c) return;
  switch (effect.do) {
    case "set_remote":
      await c.bridge.setRemote({ type: "answer", sdp: c.answerSdp });
      if (run === c) dispatch({ type: "remote_set" });
      return;
    case "add_ice":
      await c.bridge.addIce(effect.candidate);
      return;
    case "ask":
      ui.set({ ask: { card: effect.card, key: effect.key || null } });
      return;
    case "repin":
      await invoke("host_repin", { target, key: effect.key });
      await verifyAnswer(c);
      return;
    case "send":
      sendControl(effect.msg);
      return;
    case "pake_respond": {
      let reply;
      try {
        reply = await invoke("pake_respond", { session: c.session, password, host: effect.params, fpOffer: c.fpOffer, fpAnswer: c.fpAnswer });
      } catch (e) {
        if (run === c) dispatch({ type: "pake_failed", reason: typeof e === "string" ? e : "pake.failed" });
        return;
      }
      sendControl({ ...reply, t: "pake" });
      return;
    }
    case "pake_confirm": {
      const ok = await quiet(invoke("pake_confirmed", { session: c.session, confirm: effect.confirm }), false);
      if (run === c) dispatch({ type: "pake_checked", ok: ok === true });
      return;
    }
    case "authorised":
      c.authorised = true;
      c.perm = usablePerm(c, effect.msg.perm);
      ui.set({ screens: effect.msg.screens, active: effect.msg.active, perm: c.perm });
      clip.start(c.perm);
      remote.perm(c.perm);
      if (document.hasFocus()) clip.focus();
      penCheck();
      if (rememberPw && password) {
        rememberPw = false;
        await quiet(invoke("secret_set", { name: secretName(target), value: password }));
      }
      return;
    case "live":
      if (effect.on) journalMark = tools.state.journal.at(-1) ?? null;
      if (effect.on && liveSince === null) liveSince = Date.now();
      // Reached by its name, the computer is named in the journal beside its ID.
      if (effect.on) traces.live(c.session, isDeviceId(target) || !c.targetId ? {} : { target: c.targetId, target_name: target });
      await quiet(invoke("viewer_live", { on: effect.on }));
      return;
    case "bye":
      if (c.session) c.signal?.bye(c.session, effect.reason);
      return;
    case "teardown":
      teardown(c);
      return;
    case "reconnect":
      connect();
      return;
    default:
  }
}

function teardown(c) {
  traces.end(ui.get().conn.reason);
  tools.lost();
  remote.lost();
  media.lost();
  still.off();
  rec.lost();
  fm.lost();
  clip.lost();
  clearInterval(c.timer);
  c.input.releaseAll();
  c.bridge?.close();
  c.signal?.close();
  c.torn = true;
}

function sendControl(msg) {
  run?.bridge?.sendText("control", JSON.stringify(msg));
}

// The file manager: host folders and transfers over this connection's channels; the entry lists of downloads
// are kept so that a later attempt can resume.
const resumeStore = {
  get(key) {
    try {
      return JSON.parse(localStorage.getItem(key) || "null");
    } catch {
      return null;
    }
  },
  set(key, value) {
    try {
      localStorage.setItem(key, JSON.stringify(value));
    } catch {
      // Storage full or refused: the download can still finish, only a resume starts from the beginning.
    }
  },
  remove(key) {
    try {
      localStorage.removeItem(key);
    } catch {
      // Nothing to do.
    }
  },
};
const sendBinText = (text) => run?.bridge?.sendText("clip-bin", text);
const sendBinary = (bytes) => run?.bridge?.sendBinary("clip-bin", bytes);
const fm = fileManager({
  invoke,
  invokeRaw,
  sendControl,
  sendBinText,
  sendBinary,
  storage: resumeStore,
  changed: () => ui.set({ files: { ...ui.get().files, transfers: fm.transfers.map((tr) => ({ ...tr })) } }),
  // A finished transfer shows in its folder's pane when that pane still shows the folder.
  finished: (tr) => {
    const side = tr.kind === "up" ? "remote" : "local";
    if (ui.get().files[side].path === tr.dir) openFolder(side, tr.dir);
  },
});
// The clipboard: text and pictures both ways, files offered to the host and taken from it.
const clipView = () => {
  const c = clip.state;
  return { ...c, offers: [...c.offers], transfers: c.transfers.map((tr) => ({ ...tr })) };
};
const clip = clipboard({
  invoke,
  invokeRaw,
  sendControl,
  sendBinText,
  sendBinary,
  changed: () => ui.set({ clip: clipView() }),
});
ui.set({ clip: clipView() });
// The recording of the remote screen: asked of the host, fed with the bridge's encoded frames.
const rec = recorder({
  invoke,
  invokeRaw,
  sendControl,
  bridge: () => (run && !run.torn ? run.bridge : null),
  changed: () => {
    const before = ui.get().rec;
    if (rec.state.phase === "idle" && rec.state.files && rec.state.files !== before.files) traces.recorded(rec.state.files);
    const ended = rec.state.phase === "idle" && (rec.state.files !== before.files || rec.state.error !== before.error) &&
      (rec.state.files !== null || rec.state.error !== null);
    ui.set({ rec: { ...rec.state } });
    if (!ended) return;
    const end = ui.get().recEnd + 1;
    ui.set({ recEnd: end });
    // A plain "saved" goes by itself; an error or a recording to play stays until the person closes it.
    if (rec.state.error === null && !playableFile(rec.state)) {
      setTimeout(() => {
        if (ui.get().recEnd === end) ui.set({ recClosed: end });
      }, NOTICE_MS);
    }
  },
  now,
});
// The technician's tools: module runs, the system overview and the host's settings over the control channel.
const tools = toolsController({ sendControl, changed: () => ui.set({ tools: tools.state }) });
ui.set({ tools: tools.state });
// The console and the power actions.
// After a restart of the remote computer the page connects again until the computer is back.
const comeback = comebackWatch({ reconnect: () => connect(), changed: () => ui.set({ comeback: comeback.state }) });
setInterval(() => comeback.tick(now()), 1000);
const remote = remoteTools({ sendControl, changed: () => ui.set({ remote: remote.view() }), now, invoke });
ui.set({ remote: remote.view() });
// Sound, voice, camera, wallpaper and the host's notices.
const media = mediaController({
  sendControl,
  changed: () => ui.set({ media: media.state }),
  volume: Number(stored(VOLUME_KEY) ?? 100),
  setTalk: async (on) => {
    if (!run || !run.bridge || run.torn) {
      if (on) throw new Error("no connection");
      return;
    }
    await run.bridge.voice(on);
  },
  setVolume: (v) => {
    if (run && run.bridge && !run.torn) run.bridge.volume(v).catch(() => {});
    try {
      localStorage.setItem(VOLUME_KEY, String(v));
    } catch {
      // Private storage refused: the volume lasts for this window.
    }
  },
});
ui.set({ media: media.state });
window.addEventListener("focus", () => clip.focus());
window.addEventListener("blur", () => clip.blur());
listen("clipx-drag", (e) => clip.drag(e.payload));

function setFolder(side, patch) {
  const files = ui.get().files;
  ui.set({ files: { ...files, [side]: { ...files[side], ...patch } } });
}
// Rename, new folder and delete on the host, one at a time in the remote pane.
const remoteChange = remoteChanges(fm, {
  get: () => ui.get().files.remote,
  set: (patch) => setFolder("remote", patch),
  refresh: () => openFolder("remote", ui.get().files.remote.path),
});
async function openFolder(side, path) {
  setFolder(side, { loading: true, consent: false, error: null });
  try {
    // While the host asks the person at the computer, the pane says so instead of loading.
    const l = await (side === "local" ? fm.listLocal(path) : fm.listRemote(path, () => setFolder(side, { consent: true })));
    setFolder(side, { path: l.path, parent: l.parent, entries: l.entries, more: l.more, loading: false, consent: false });
  } catch (e) {
    setFolder(side, { loading: false, consent: false, error: typeof e === "string" ? e : "err.unknown" });
  }
}

// The relay list: the session's own relay, else the entry of the relay list the settings name.
function iceConfig(turn, identity) {
  const servers = [];
  if (turn && Array.isArray(turn.urls) && turn.urls.length) {
    servers.push({ urls: turn.urls, username: turn.username || "", credential: turn.credential || "" });
  } else if (turn && Array.isArray(turn.relays)) {
    const relay = turn.relays.find((r) => r && r.id === identity.relay);
    if (relay && Array.isArray(relay.urls)) servers.push({ urls: relay.urls, username: turn.username || "", credential: turn.credential || "" });
  }
  return { iceServers: servers, iceTransportPolicy: identity.force_relay ? "relay" : "all" };
}

function waitRegistered(ms) {
  return new Promise((resolve) => {
    const stop = listen("host-event", (e) => {
      if (e.payload && e.payload.type === "registered") done();
    });
    const timer = setTimeout(done, ms);
    function done() {
      clearTimeout(timer);
      stop();
      resolve();
    }
  });
}

async function identityWithId() {
  let identity = await invoke("viewer_identity");
  if (identity && identity.id === null) {
    await waitRegistered(REGISTER_WAIT_MS);
    identity = await invoke("viewer_identity");
  }
  return identity;
}

function openSocket(url) {
  try {
    return new WebSocket(url);
  } catch {
    return null;
  }
}

async function connect() {
  if (run && !run.torn) teardown(run);
  const c = { torn: false, session: null, authorised: false, perm: null, caps: [], ptrOpen: false, stats: null,
    invite: ticket, pin };
  pin = null;
  journalMark = tools.state.journal.at(-1) ?? null;
  c.input = inputState((ch, msg) => c.bridge?.sendText(ch, JSON.stringify(msg)), () => c.ptrOpen && c.caps.includes("ptr"));
  run = c;
  pen.end();
  shapes.clear();
  hostPointer.pos = null;
  // A pointer mode the page chose itself for a too big shape lasts one connection.
  chat = chatLog();
  ui.set({ ask: null, chat: [], overlay: null, hostStats: null, idleLeft: null, limitLeft: null, caps: [], perm: null, pen: false,
    captureFail: null, noInput: null, cursorMode: initialCursorMode(stored(CURSOR_KEY)) });
  dispatch({ type: "start", password });
  let identity;
  try {
    identity = await identityWithId();
    c.identity = identity;
    c.pub = await quiet(invoke("viewer_pub"));
    c.app = await quiet(invoke("plugin:app|version"), "");
  } catch (e) {
    if (run === c) dispatch({ type: "signal_error", code: typeof e === "string" ? e : "err.unknown" });
    return;
  }
  if (run !== c) return;
  const socket = openSocket(identity.signal_url);
  if (!socket) return dispatch({ type: "server_closed", reason: "conn.server_blocked" });
  c.socketUrl = identity.signal_url;
  c.timer = setInterval(() => tick(c), 1000);
  c.signal = signalClient(socket, {
    message: (m) => onSignal(c, m),
    closed: (reason) => run === c && dispatch({ type: "server_closed", reason }),
  }, now);
  socket.addEventListener("open", () => {
    c.signal.register({ id: identity.id, key: identity.key, name: identity.name, app: c.app || "", pub: c.pub });
  });
}

// The page's content policy refuses a signalling address that is not one of ours: that ends at once.
document.addEventListener("securitypolicyviolation", (e) => {
  const c = run;
  if (!c || !c.socketUrl || !e.blockedURI || !c.socketUrl.startsWith(e.blockedURI.replace(/\/$/, ""))) return;
  dispatch({ type: "server_closed", reason: "conn.server_blocked" });
});

async function onSignal(c, m) {
  if (run !== c) return;
  switch (m.t) {
    // The service asks this device to show that it holds its identity key: the token signed, nothing else.
    case "prove": {
      if (!isTrustedToken(m.token)) return;
      const reply = proofMsg(m.token, await quiet(invoke("trusted_proof", { token: m.token })));
      if (reply && run === c) c.signal.send(reply);
      return;
    }
    case "registered":
      dispatch({ type: "registered" });
      c.signal.connect({ target, message, invite: c.invite, pin: c.pin });
      c.pin = null;
      message = null;
      ticket = null;
      return;
    case "connecting":
      c.session = m.session;
      c.hostPub = typeof m.host_pub === "string" ? m.host_pub : null;
      c.targetId = typeof m.target === "string" ? m.target : null;
      if (!isDeviceId(target) && typeof m.target === "string") {
        const verdict = await quiet(invoke("alias_check", { alias: target, id: m.target }));
        if (verdict === "changed" && !(await confirmAlias(m.target))) return dispatch({ type: "cancel" });
        if (verdict === "changed") await quiet(invoke("alias_pin", { alias: target, id: m.target }));
      }
      dispatch({ type: "connecting", session: m.session });
      await negotiate(c, m.turn);
      return;
    case "signal":
      if (m.session !== c.session || !m.data || typeof m.data !== "object") return;
      if (m.data.sdp && m.data.sdp.type === "answer" && typeof m.data.sdp.sdp === "string" && !c.answerSdp) {
        c.answerSdp = m.data.sdp.sdp;
        c.answerSig = m.data.dtls_sig ?? null;
        c.fpAnswer = fingerprintList(c.answerSdp);
        await verifyAnswer(c);
      }
      if (m.data.candidate) dispatch({ type: "remote_candidate", candidate: m.data.candidate });
      return;
    case "bye":
      if (m.session === c.session) dispatch({ type: "signal_bye", reason: typeof m.reason === "string" ? m.reason : "closed" });
      return;
    case "error":
      dispatch({ type: "signal_error", code: typeof m.code === "string" ? m.code : "error" });
      return;
    default:
  }
}

async function verifyAnswer(c) {
  const verdict = await invoke("host_verify", { target, session: c.session, answer: c.answerSdp, sig: c.answerSig, serverPub: c.hostPub });
  if (run === c) dispatch({ type: "answer", signed: c.answerSig !== null, verdict });
}

function confirmAlias(id) {
  return new Promise((resolve) => {
    ui.set({ ask: { card: "alias", id, resolve } });
  });
}

async function negotiate(c, turn) {
  let url;
  try {
    url = await invoke("rtc_bridge_url");
  } catch (e) {
    return run === c && dispatch({ type: "signal_error", code: typeof e === "string" ? e : "err.unknown" });
  }
  const socket = openSocket(url);
  if (!socket) return dispatch({ type: "bridge_closed" });
  await new Promise((resolve) => socket.addEventListener("open", resolve, { once: true }));
  if (run !== c) return socket.close();
  c.bridge = bridgeClient(socket, {
    ice: (candidate) => c.signal.signal(c.session, { candidate }),
    state: (s) => dispatch({ type: "pc_state", state: s }),
    open: (label) => {
      if (label === "ptr") c.ptrOpen = true;
      if (label === "control") dispatch({ type: "control_open", name: c.identity.name, win });
    },
    close: (label) => {
      if (label === "ptr") c.ptrOpen = false;
    },
    text: (label, data) => {
      if (label === "control") return onControl(c, data);
      if (label !== "clip-bin") return;
      fm.binText(data);
      clip.binText(data);
    },
    binary: (label, bytes) => {
      if (label === "lossless") return ui.get().quality === "original" && still.feed(bytes);
      if (label !== "clip-bin") return;
      fm.binBytes(bytes);
      clip.binBytes(bytes);
    },
    frame: (f) => onFrame(c, f),
    encoded: (f) => run === c && rec.frame(f),
    closed: () => run === c && dispatch({ type: "bridge_closed" }),
  });
  const sdp = await c.bridge.offer(iceConfig(turn, c.identity));
  c.bridge.volume(media.state.volume).catch(() => {});
  await c.bridge.setLocal({ type: "offer", sdp });
  const sig = await invoke("sign_offer", { session: c.session, sdp });
  c.fpOffer = sig && typeof sig.fp === "string" ? sig.fp : fingerprintList(sdp);
  c.signal.signal(c.session, { sdp: { type: "offer", sdp }, dtls_sig: sig, video: { hq: false } });
}

// The permissions as this page applies them: input stays off where the host said it cannot reach its desktop.
function usablePerm(c, perm) {
  return perm && c.noInput ? { ...perm, input: false } : perm;
}

function onControl(c, text) {
  let tag = null;
  try {
    const raw = JSON.parse(text);
    tag = raw && typeof raw.t === "string" ? raw.t : null;
    if (tag && tag.startsWith("fm_")) return fm.control(raw);
    if (tag === "clip" || tag === "clip_policy" || tag === "xfer" || (tag && tag.startsWith("files_"))) return clip.control(raw);
    if (raw && typeof raw === "object" && !Array.isArray(raw)) comeback.power(raw, now());
    if (raw && typeof raw === "object" && !Array.isArray(raw) && (tools.control(raw) || remote.control(raw))) return;
  } catch {
    return;
  }
  if (!tag || routeOf(tag) !== "control") return;
  if (!knownKind(tag)) return void invoke("debug_log", { msg: `viewer: unknown host message "${tag.slice(0, 64)}"` }).catch(() => {});
  const msg = readHostMsg(text);
  if (!msg || media.control(msg)) return;
  switch (msg.t) {
    case "caps":
      c.caps = msg.features;
      ui.set({ caps: c.caps });
      tools.caps(msg);
      remote.caps(msg);
      media.caps(msg);
      if (c.caps.includes("cursor")) sendControl({ t: "cursor_mode", mode: ui.get().cursorMode });
      penCheck();
      applyCursor();
      return;
    case "perm": {
      const perm = usablePerm(c, msg.perm);
      if (c.perm && c.perm.input && !perm.input) c.input.forget();
      c.perm = perm;
      ui.set({ perm: c.perm });
      clip.setPerm(c.perm);
      remote.perm(c.perm);
      penCheck();
      return;
    }
    case "error":
      if (msg.code === "capture_failed") return ui.set({ captureFail: msg.msg });
      if (msg.code !== "input_unavailable") return dispatch({ type: "host", msg });
      // The host's desktop takes no injected input: the session is view only, whatever the permissions say.
      c.noInput = msg.msg || "no_remote_desktop";
      if (c.perm) {
        if (c.perm.input) c.input.forget();
        c.perm = usablePerm(c, c.perm);
        clip.setPerm(c.perm);
        remote.perm(c.perm);
      }
      ui.set({ noInput: c.noInput, perm: c.perm });
      penCheck();
      return;
    case "cursor_shape":
      shapes.add(msg);
      applyCursor();
      return;
    case "cursor":
      shapes.name(msg.id);
      applyCursor();
      return;
    case "cursor_pos":
      hostPointer.pos = { x: msg.x, y: msg.y };
      placeHostPointer();
      return;
    case "displays":
      ui.set({ screens: msg.screens, active: msg.all ? "all" : msg.active, screensAll: msg.all_supported });
      return;
    case "chat":
      // The host's lines are kept within the log's bounds: a flood of them cannot stall this window.
      if (chat.peer(msg.text, Date.now())) ui.set({ chat: [...chat.lines], chatOpen: true });
      return;
    case "idle":
      ui.set({ idleLeft: msg.left_secs });
      return;
    case "session_limit":
      ui.set({ limitLeft: msg.left_secs });
      return;
    case "stats":
      ui.set({ hostStats: msg });
      return;
    case "recording":
      rec.answer(msg);
      return;
    default:
      dispatch({ type: "host", msg });
  }
}

// Frames are acknowledged as they come and drawn on the next animation frame, the newest only (a 2D canvas showing
// bitmaps takes them at once: its worker converts while the page waits for the next); while the page is
// hidden they are acknowledged and the newest waits to be drawn.
const counters = frameCounter();
let view = null;
const presenter = framePresenter({
  schedule: (fn) => (view?.async ? queueMicrotask(fn) : requestAnimationFrame(fn)),
  hidden: () => document.hidden,
  draw: ({ c, frame }) => {
    if (run === c && !c.torn) drawFrame(frame);
  },
});
function onFrame(c, frame) {
  if (!view) return c.bridge.frameAck();
  presenter.take({ c, frame }, () => c.bridge.frameAck());
}
function drawFrame(frame) {
  view.draw(frame);
  if (ui.get().captureFail !== null) ui.set({ captureFail: null });
  // The renderer may change once, when its first frames have shown which one is faster here.
  if (document.body.dataset.renderer !== view.kind) document.body.dataset.renderer = view.kind;
  const size = ui.get().frameSize;
  if (!size || size.w !== frame.width || size.h !== frame.height) {
    ui.set({ frameSize: { w: frame.width, h: frame.height } });
    applyCursor();
  }
}
document.addEventListener("visibilitychange", () => presenter.shown());

async function tick(c) {
  if (run !== c || c.torn) return;
  c.signal.tick(now());
  dispatch({ type: "tick" });
  const { idleLeft, limitLeft } = ui.get();
  if (idleLeft > 0 || limitLeft > 0) {
    ui.set({ idleLeft: idleLeft > 0 ? idleLeft - 1 : idleLeft, limitLeft: limitLeft > 0 ? limitLeft - 1 : limitLeft });
  }
  if (!c.bridge || !c.authorised || ui.get().conn.phase !== "live") return;
  let report;
  try {
    report = await c.bridge.stats();
  } catch {
    return;
  }
  const sample = sampleOf(report, now());
  const msg = vstats(c.stats, sample);
  c.stats = sample;
  if (msg && c.caps.includes("quality")) sendControl(msg);
  if (msg) tools.quality(msg);
  const inbound = report.find((o) => o.type === "inbound-rtp") || {};
  const pair = report.find((o) => o.type === "candidate-pair" && o.nominated) || null;
  const local = pair && report.find((o) => o.id === pair.localCandidateId);
  const remote = pair && report.find((o) => o.id === pair.remoteCandidateId);
  if (local && remote) relayedRoute = local.candidateType === "relay" || remote.candidateType === "relay";
  ui.set({
    overlay: {
      route: local && remote ? `${local.candidateType} → ${remote.candidateType}` : null,
      rtt: pair && typeof pair.currentRoundTripTime === "number" ? Math.round(pair.currentRoundTripTime * 1000) : null,
      decFps: msg ? msg.dec_fps : undefined,
      recvFps: msg ? msg.recv_fps : undefined,
      decMs: msg ? msg.dec_ms : undefined,
      frames: inbound.framesDecoded,
    },
  });
}

// The page itself.
const root = h("div", { class: "viewer" });
const cardBox = h("div", { class: "cardbox" });
const liveBox = h("div", { class: "live", hidden: true });
const barBox = h("div");
const stage = h("div", { class: "stage", tabindex: "0", "aria-label": t("viewer.picture"), dataset: { role: "picture" } });
const canvas = h("canvas", {});
const traces = sessionTraces({ invoke, target, grab: () => grabCanvas(view.canvas), storage: localStorage });
fullscreenKeys(invoke);
const stillCanvas = h("canvas", { class: "still", hidden: true, dataset: { role: "still" } });
const still = stillView(stillCanvas);
const mediaBox = h("div");
const hostNoticeBox = h("div");
const camera = cameraBox(t, (seq) => media.shown(seq), (x, y) => media.moveCamera(x, y));
const sideBox = h("div", { class: "side" });
const filesBox = h("div", { class: "side" });
const clipBox = h("div", { class: "side" });
const dropBox = h("div");
const overlayBox = h("div");
const noticeBox = h("div");
const shotBox = h("div");
const recBox = h("div");
const reportBox = h("div", { class: "side" });
const toolsBox = h("div", { class: "side" });
const consoleBox = h("div", { class: "side" });
const typeBox = h("div", { class: "side" });
const powerBox = h("div");
const privacyBox = h("div");
const captureBox = h("div");
const viewOnlyBox = h("div");
stage.append(canvas, stillCanvas, camera.box, privacyBox, overlayBox, dropBox, captureBox);
liveBox.append(barBox, powerBox, mediaBox, hostNoticeBox, viewOnlyBox, noticeBox, shotBox, recBox, h("div", { class: "body" }, stage, filesBox, clipBox, reportBox, toolsBox, consoleBox, typeBox, sideBox));
root.append(cardBox, liveBox);
document.body.replaceChildren(root);
// The renderer trial watches what reaches the screen: how often the window's page was drawn there, against the
// frames that arrived meanwhile.
view = renderer(canvas, stored(RENDERER_KEY), undefined, undefined, {
  paints: () => invoke("window_paints"),
  arrived: () => presenter.taken,
});
view.observe(({ ms }) => counters.drawn(ms));
document.body.dataset.renderer = view.kind;
// The picture area's size for fitting the remote screen's resolution to it.
new ResizeObserver(() => remote.display.size(stage.clientWidth * devicePixelRatio, stage.clientHeight * devicePixelRatio)).observe(stage);

// Counters for tests and the benchmark: frames drawn and drawing time, the last sample of the video stream's
// statistics and the host's last "stats" message.
Object.defineProperty(window, "__viewerCounters", {
  value: () => ({
    frames: counters.total(),
    drawMs: counters.busyMs(),
    renderer: view.kind,
    // Whether the 2D canvas's pictures are converted by its worker.
    worker: view.worker,
    choosing: view.choosing,
    trial: view.decided,
    dropped: presenter.dropped + view.dropped,
    video: run ? run.stats : null,
    host: ui.get().hostStats,
  }),
});
// The drawn frames with their planes, for the end-to-end tests; the returned function stops the observer.
Object.defineProperty(window, "__viewerFrames", { value: (fn) => view.observe(fn) });

const act = {
  shotClose: () => ui.set({ shot: null }),
  recClose: () => ui.set({ recClosed: ui.get().recEnd }),
  // The recording just written, in the desktop's player; a refusal is said under the button.
  recPlay: async (path) => {
    try {
      await invoke("rec_play", { path });
      ui.set({ rec: { ...ui.get().rec, playError: null } });
    } catch (e) {
      ui.set({ rec: { ...ui.get().rec, playError: e } });
    }
  },
  cancel: () => {
    const ask = ui.get().ask;
    if (ask && ask.resolve) {
      ui.set({ ask: null });
      return ask.resolve(false);
    }
    dispatch({ type: "cancel" });
  },
  trust: () => {
    const ask = ui.get().ask;
    if (ask && ask.resolve) {
      ui.set({ ask: null });
      return ask.resolve(true);
    }
    dispatch({ type: ask && ask.card === "legacy" ? "legacy_ok" : "repin" });
  },
  reconnect: () => connect(),
  comebackStop: () => comeback.stop(),
  password: (pw, remember) => {
    password = pw || null;
    storedPw = false;
    rememberPw = remember;
    connect();
  },
  // The same invitation again, now with its PIN.
  pin: (typed) => {
    ticket = run ? run.invite : null;
    pin = typed || null;
    connect();
  },
  display: (id) => {
    const all = run && run.caps.includes("displays");
    if (id === "all" && !all) return;
    sendControl(id === "all" ? { t: "select_display", all: true } : all ? { t: "select_display", id } : { t: "screen", id });
    ui.set({ active: id });
  },
  quality: (mode) => {
    try {
      localStorage.setItem(QUALITY_KEY, mode);
    } catch {
      // Private storage refused: the choice lasts for this window.
    }
    ui.set({ quality: mode });
    if (mode !== "original") still.off();
    sendControl(qualityMsg({ mode }, run ? run.caps : []));
  },
  chat: () => ui.set({ chatOpen: !ui.get().chatOpen }),
  files: () => {
    const open = !ui.get().filesOpen;
    ui.set({ filesOpen: open });
    if (open) {
      openFolder("local", ui.get().files.local.path);
      openFolder("remote", ui.get().files.remote.path);
    }
  },
  openLocal: (path) => openFolder("local", path),
  openRemote: (path) => {
    remoteChange.close();
    openFolder("remote", path);
  },
  changeBegin: (kind, entry) => remoteChange.begin(kind, entry),
  changeSubmit: (name) => remoteChange.submit(name),
  changeClose: () => remoteChange.close(),
  sendPicked: () => fm.sendPicked(ui.get().files.remote.path).catch(() => {}),
  download: (e) => fm.download(e.path, ui.get().files.local.path),
  upload: (e) => fm.upload([e.path], ui.get().files.remote.path),
  cancelTransfer: (tr) => {
    const own = fm.transfers.find((x) => x.id === tr.id);
    if (own) fm.cancel(own);
  },
  reveal: (path) => fm.reveal(path).catch(() => {}),
  clip: () => ui.set({ clipOpen: !ui.get().clipOpen }),
  clipOwn: (patch) => clip.setOwn(patch),
  clipOfferCopied: () => clip.offerLocal("clipboard"),
  clipPick: () => clip.offerLocal("pick"),
  clipFetch: (id) => clip.fetch(id),
  clipDismiss: (id) => clip.dismiss(id),
  clipCancel: (tr) => {
    const own = clip.state.transfers.find((x) => x.id === tr.id && x.kind === tr.kind);
    if (own) clip.cancel(own);
  },
  clipReveal: (dir) => clip.reveal(dir).catch(() => {}),
  stats: () => ui.set({ statsOpen: !ui.get().statsOpen }),
  // The picture as drawn (the renderers keep their picture), saved as PNG where the person chooses.
  shot: async () => {
    if (!ui.get().frameSize || (ui.get().shot && ui.get().shot.busy)) return;
    ui.set({ shot: { busy: true } });
    try {
      // A bitmap canvas gives no file of its own: the picture is copied onto a plain one first.
      const shown = view.canvas;
      const copy = h("canvas", { width: shown.width, height: shown.height });
      copy.getContext("2d").drawImage(shown, 0, 0);
      const blob = await new Promise((resolve) => copy.toBlob(resolve, "image/png"));
      if (!blob) throw new Error("no picture");
      const png = toBase64(new Uint8Array(await blob.arrayBuffer()));
      sessionShots.push({ image: png, at: Date.now() });
      if (sessionShots.length > REPORT_SHOTS_MAX) sessionShots.shift();
      ui.set({ shotCount: sessionShots.length });
      const saved = await invoke("screenshot_save", { png, name: shotName(target) });
      const note = { saved };
      ui.set({ shot: note });
      setTimeout(() => {
        if (ui.get().shot === note) ui.set({ shot: null });
      }, NOTICE_MS);
    } catch (e) {
      ui.set({ shot: { error: e } });
    }
  },
  record: () => (rec.state.phase === "idle" ? rec.start(stampName(target)) : rec.stop()),
  report: () => ui.set({ reportOpen: !ui.get().reportOpen }),
  tools: () => tools.toggle(),
  toolsTab: (tab) => tools.tab(tab),
  audio: () => media.audio(),
  volume: (v) => media.volume(v),
  talk: () => media.talk(),
  mic: () => media.mic(),
  camera: () => media.camera(),
  wallpaper: (choice) => media.wallpaper(choice),
  toolsSelect: (m) => tools.select(m),
  toolsRun: (m) => tools.run(m),
  toolsCancel: (m) => tools.cancel(m),
  toolsForm: (patch) => tools.setForm(patch),
  toolsSymptom: (word) => tools.chooseSymptom(word),
  toolsFilter: (m, text) => tools.setFilter(m, text),
  toolsSort: (m, table, cur, key) => tools.setSort(m, nextSort(table, cur, key)),
  toolsAsk: (m, action) => tools.ask(m, action),
  toolsConfirm: (yes) => tools.confirm(yes),
  toolsOverview: () => tools.overview(),
  toolsEditSetting: (key, value) => tools.editSetting(key, value),
  toolsSettings: () => tools.saveSettings(),
  toolsTrust: () => tools.trust(),
  ...remote.acts,
  reportSave: async () => {
    if (ui.get().report && ui.get().report.busy) return;
    try {
      localStorage.setItem(TECH_KEY, reportForm.tech || "");
      localStorage.setItem(COMPANY_KEY, reportForm.company || "");
      localStorage.setItem(CONTACT_KEY, reportForm.contact || "");
    } catch {
      // Private storage refused: the name is typed again next time.
    }
    const parts = tools.reportParts(t);
    // The host's journal as watched in this session: its timeline, clipboard exchanges and accepted terms. The
    // session is still running, so it has no end yet; the route is the one the statistics saw.
    const facts = journalFacts(parts.journal);
    facts.running = true;
    if (relayedRoute !== null) facts.relayed = relayedRoute;
    const doc = reportDocument({
      lang: t.lang, target: formatId(target), tech: reportForm.tech, company: reportForm.company, contact: reportForm.contact,
      logo: reportForm.logo, startedAt: liveSince ?? Date.now(), now: new Date(),
      perm: run && run.perm, fields: reportForm, shots: sessionShots, parts,
      files: fm.transfers.filter((tr) => tr.state === "done").flatMap(transferFiles),
      commands: remote.konsole.ran().map((r) => reportCommand(t, r)),
      extra: journalExtra(t, facts),
      sections: journalSections(t, parts.journal, facts),
      labels: reportLabels(t),
    });
    ui.set({ report: { busy: true } });
    try {
      const saved = await invoke("report_save", { json: JSON.stringify(doc), name: reportName(target) });
      ui.set({ report: { saved: saved === true } });
      // The journal keeps the report's texts, so History can render it again after the session; a save the person
      // cancelled is no report of the session.
      if (saved === true) traces.report({ tech: doc.technician.name, company: doc.technician.company, perm: doc.session.perm,
        ...Object.fromEntries(REPORT_FIELDS.map((k) => [k, doc[k]])) });
    } catch (e) {
      ui.set({ report: { error: e } });
    }
  },
  reportLogoPick: async () => {
    ui.set({ report: { ...ui.get().report, logoPicking: true } });
    let logo = null;
    try {
      const file = await pickLogoFile(invoke);
      if (!file) return ui.set({ report: { ...ui.get().report, logoPicking: false } });
      logo = await logoFromFile(file);
    } catch {
      return ui.set({ report: { logoError: true } });
    }
    reportForm.logo = logo;
    keep(LOGO_KEY, logo);
    ui.set({ report: { logo: true } });
  },
  reportLogoClear: () => {
    reportForm.logo = "";
    keep(LOGO_KEY, "");
    ui.set({ report: { logo: false } });
  },
  // The protocol sets no bound on a chat text: the line goes out as typed.
  say: (text) => {
    sendControl({ t: "chat", text });
    chat.own(text);
    ui.set({ chat: [...chat.lines] });
  },
  stay: () => {
    sendControl({ t: "stay" });
    ui.set({ idleLeft: null });
  },
  pen: () => {
    if (ui.get().pen) pen.end();
    ui.set({ pen: !ui.get().pen && penAvailable(ui.get().caps, ui.get().perm) });
    applyCursor();
  },
  cursor: (mode) => {
    if (!CURSOR_MODES.includes(mode)) return;
    try {
      localStorage.setItem(CURSOR_KEY, mode);
    } catch {
      // Private storage refused: the choice lasts for this window.
    }
    ui.set({ cursorMode: mode });
    if (run && run.caps.includes("cursor")) sendControl({ t: "cursor_mode", mode });
    applyCursor();
  },
};

// The pen goes when the host stops offering it or the permission is taken away.
const pen = penStrokes((msg) => sendControl(msg));
function penCheck() {
  const s = ui.get();
  if (s.pen && !penAvailable(s.caps, s.perm)) {
    pen.end();
    ui.set({ pen: false });
    applyCursor();
  }
}

// The picture's CSS cursor: the pen's cross, the host's current shape in "local" mode, else the default.
const shapes = cursorShapes();
const cursorUrls = new Map();
let cursorTurn = 0;
function pictureScale() {
  const size = ui.get().frameSize;
  if (!size || !size.w) return 1;
  const r = stage.getBoundingClientRect();
  const area = letterbox({ left: r.left, top: r.top, width: r.width, height: r.height }, size.w, size.h);
  return area.width / size.w;
}
async function applyCursor() {
  const turn = ++cursorTurn;
  const s = ui.get();
  const set = (css, mark) => {
    if (turn !== cursorTurn) return;
    stage.style.cursor = css;
    if (mark) stage.dataset.cursor = mark;
    else delete stage.dataset.cursor;
  };
  hostPointer.url = null;
  placeHostPointer();
  if (s.pen) return set("crosshair", "pen");
  const shape = s.cursorMode === "local" && run && run.caps.includes("cursor") ? shapes.current() : null;
  if (!shape) return set("", null);
  if (shape.w > CURSOR_MAX_PX || shape.h > CURSOR_MAX_PX) {
    // Too big for a CSS cursor: the host draws its pointer into the picture for the rest of this connection.
    ui.set({ cursorMode: "image" });
    sendControl({ t: "cursor_mode", mode: "image" });
    return set("", null);
  }
  const fit = cursorFit(shape, pictureScale());
  if (!fit) return set("", null);
  const key = `${shape.id}/${fit.w}x${fit.h}`;
  let url = cursorUrls.get(key);
  if (!url) {
    url = await scaledCursorUrl(shape, fit);
    if (!url) return set("", null);
    if (cursorUrls.size >= 64) cursorUrls.delete(cursorUrls.keys().next().value);
    cursorUrls.set(key, url);
  }
  set(cursorCss(url, fit), `${shape.id} ${fit.w}x${fit.h} ${fit.hx},${fit.hy}`);
  if (turn === cursorTurn) {
    Object.assign(hostPointer, { url, fit });
    placeHostPointer();
  }
}

// Where the host's pointer is while the technician's own is not over the picture: the person at the computer
// moving it shows here.
const hostPointer = { pos: null, url: null, fit: null, over: false };
const hostPointerImg = h("img", { class: "host-pointer", alt: "", hidden: true });
stage.append(hostPointerImg);
function placeHostPointer() {
  const p = hostPointer;
  const size = ui.get().frameSize;
  if (!p.url || !p.pos || p.over || !size) {
    hostPointerImg.hidden = true;
    return;
  }
  const r = stage.getBoundingClientRect();
  const a = letterbox({ left: 0, top: 0, width: r.width, height: r.height }, size.w, size.h);
  if (hostPointerImg.getAttribute("src") !== p.url) hostPointerImg.src = p.url;
  hostPointerImg.style.left = `${Math.round(a.left + p.pos.x * a.width - p.fit.hx)}px`;
  hostPointerImg.style.top = `${Math.round(a.top + p.pos.y * a.height - p.fit.hy)}px`;
  hostPointerImg.hidden = false;
}
stage.addEventListener("pointerenter", () => {
  hostPointer.over = true;
  placeHostPointer();
});
stage.addEventListener("pointerleave", () => {
  hostPointer.over = false;
  placeHostPointer();
});
window.addEventListener("resize", () => applyCursor());

function aliasCard(s) {
  return h("section", { class: "card", role: "alert", dataset: { phase: "alias" } },
    h("h1", {}, t("viewer.alias_changed", { alias: target })),
    h("p", { class: "mono" }, s.ask.id),
    h("div", { class: "actions" },
      h("button", { type: "button", class: "primary", on: { click: act.cancel } }, t("common.cancel")),
      h("button", { type: "button", on: { click: act.trust } }, t("viewer.connect_anyway"))));
}

// A panel rebuilt by an answer from the host keeps the focus on the control that had it (found by its marks).
const FOCUS_MARKS = ["role", "module", "tab", "setting", "key", "action"];
function keepFocus(box, build) {
  return () => {
    const a = document.activeElement;
    const marks = a && box.contains(a) ? FOCUS_MARKS.filter((m) => a.dataset[m] !== undefined) : [];
    const selector = marks.map((m) => `[data-${m}="${CSS.escape(a.dataset[m])}"]`).join("");
    const el = build();
    if (selector) queueMicrotask(() => box.querySelector(selector)?.focus());
    return el;
  };
}

// Each part is built again only when the state it shows changed, so a field being typed in keeps its text.
const built = new Map();
function part(box, deps, build) {
  const last = built.get(box);
  if (last && last.t === t && last.deps.length === deps.length && last.deps.every((d, i) => d === deps[i])) return;
  built.set(box, { t, deps });
  replace(box, build());
}

function render() {
  const s = ui.get();
  const live = s.conn.phase === "live";
  liveBox.hidden = !live;
  cardBox.hidden = live;
  document.body.dataset.phase = s.conn.phase;
  stage.setAttribute("aria-label", t("viewer.picture"));
  if (!live) {
    built.delete(barBox);
    built.delete(sideBox);
    built.delete(filesBox);
    built.delete(clipBox);
    built.delete(shotBox);
    built.delete(recBox);
    built.delete(reportBox);
    built.delete(toolsBox);
    built.delete(consoleBox);
    built.delete(typeBox);
    built.delete(powerBox);
    built.delete(mediaBox);
    built.delete(hostNoticeBox);
    built.delete(captureBox);
    built.delete(viewOnlyBox);
    const said = s.endSaid ?? s.conn.reason;
    part(cardBox, [s.conn.phase, s.conn.reason, said, s.ask, s.comeback],
      () => (s.ask && s.ask.card === "alias" ? aliasCard(s) : stateCard(t, { ...s, said }, act)));
    const first = cardBox.querySelector("input[type=password]") || cardBox.querySelector("button.primary, button");
    if (first && !cardBox.contains(document.activeElement)) first.focus();
    return;
  }
  built.delete(cardBox);
  part(barBox, [s.screens, s.active, s.screensAll, s.quality, s.chatOpen, s.statsOpen, s.caps, s.perm, s.pen, s.cursorMode, s.filesOpen, s.clipOpen,
    !!s.frameSize, s.reportOpen, s.rec.phase, s.tools.open,
    s.remote.console.available, s.remote.console.open, s.remote.power.actions, s.remote.power.menu,
    s.remote.typing.offered, s.remote.typing.open, s.remote.privacy.mode, s.remote.privacy.offered, s.remote.display,
    s.remote.bitlocker.offered, s.remote.bitlocker.open, s.noInput], () => toolbar(t, s, act));
  // The screenshot button is not built anew for its own press: a new button under the pointer would leave the old
  // one's tooltip standing.
  const shotButton = barBox.querySelector("[data-role=shot]");
  if (shotButton) shotButton.disabled = !s.frameSize || !!(s.shot && s.shot.busy);
  part(mediaBox, [s.media.features, s.media.audio, s.media.volume, s.media.voice, s.media.camera.wanted, s.media.camera.state,
    s.media.camera.reason, s.media.wallpaper, s.perm], () => mediaBar(t, s.media, act, s.perm));
  part(hostNoticeBox, [s.media.hostRecording, s.media.hidden], () => hostNotices(t, s.media));
  part(captureBox, [s.captureFail], () => captureNote(t, s.captureFail));
  part(viewOnlyBox, [s.noInput], () => viewOnlyNote(t, s.noInput));
  camera.update(s.media.camera);
  part(toolsBox, [s.tools], keepFocus(toolsBox, () => (s.tools.open ? toolsPanel(t, s.tools, act) : null)));
  part(consoleBox, [s.remote.console], keepFocus(consoleBox, () => (s.remote.console.open ? consolePanel(t, s.remote.console, act, remote.konsole.draft) : null)));
  part(powerBox, [s.remote.power, s.remote.typing.focus, s.remote.typing.open, s.remote.privacy.mode, s.remote.privacy.asked, s.remote.display,
    s.remote.bitlocker],
    keepFocus(powerBox, () => [powerMenu(t, s.remote.power, act, formatId(target)), bitlockerBox(t, s.remote.bitlocker, act),
      focusNote(t, s.remote.typing, act),
      privacyNote(t, s.remote.privacy), resizeNote(t, s.remote.display)]));
  part(privacyBox, [s.remote.privacy.boxes, s.remote.privacy.closing, s.frameSize],
    () => privacyLayer(t, s.remote.privacy, act, s.frameSize, stage));
  part(typeBox, [s.remote.typing], keepFocus(typeBox, () => (s.remote.typing.open ? typingPanel(t, s.remote.typing, act, remote.typing.draft) : null)));
  part(recBox, [s.rec, s.recEnd, s.recClosed], () => recNote(t, s, errorText, act));
  part(reportBox, [s.reportOpen, s.report, s.shotCount], () => (s.reportOpen ? reportPanel(t, s, act, reportForm) : null));
  part(shotBox, [s.shot], () => shotNote(t, s, errorText, act));
  part(noticeBox, [s.idleLeft, s.limitLeft], () => noticeBar(t, s, act));
  part(sideBox, [s.chatOpen, s.chat], () => (s.chatOpen ? chatPanel(t, s, act) : null));
  part(filesBox, [s.filesOpen, s.files], () => (s.filesOpen ? filesPanel(t, s, act) : null));
  part(clipBox, [s.clipOpen, s.clip], () => (s.clipOpen ? clipPanel(t, s, act) : null));
  part(dropBox, [s.clip.dragging], () => dropArea(t, s));
  part(overlayBox, [s.statsOpen, s.overlay, s.hostStats, s.frameSize], () => (s.statsOpen ? overlay(t, s) : null));
  limitNotices();
}

// Only the newest notices that only tell (marked "told") show above the picture; an older one comes back when a
// newer one goes. Errors, warnings and what asks for an answer always show.
const noticeSeen = new WeakMap();
let noticeTurn = 0;
function limitNotices() {
  const list = [...liveBox.children].filter((c) => !c.classList.contains("body"))
    .flatMap((box) => [...box.querySelectorAll(".notice")])
    .filter((n) => n.classList.contains("told"));
  for (const n of list) if (!noticeSeen.has(n)) noticeSeen.set(n, ++noticeTurn);
  const newest = [...list].sort((a, b) => noticeSeen.get(b) - noticeSeen.get(a)).slice(0, NOTICES_MAX);
  for (const n of list) n.hidden = !newest.includes(n);
}
subscribe(ui, render);
render();

// Input over the picture.
const canSteer = () => run && run.perm && run.perm.input && ui.get().conn.phase === "live";
const fraction = (e) => {
  const r = stage.getBoundingClientRect();
  const size = ui.get().frameSize || { w: 0, h: 0 };
  return pointerFraction(e.clientX, e.clientY, { left: r.left, top: r.top, width: r.width, height: r.height }, size.w, size.h);
};
// Unclamped fractions of the shown picture, for the pen's start inside it.
const rawFraction = (e) => {
  const r = stage.getBoundingClientRect();
  const size = ui.get().frameSize || { w: 0, h: 0 };
  const a = letterbox({ left: r.left, top: r.top, width: r.width, height: r.height }, size.w, size.h);
  return { x: a.width > 0 ? (e.clientX - a.left) / a.width : NaN, y: a.height > 0 ? (e.clientY - a.top) / a.height : NaN };
};
const penOn = () => ui.get().pen && ui.get().conn.phase === "live";
stage.addEventListener("pointermove", (e) => {
  if (penOn()) {
    if (pen.drawing()) {
      const p = rawFraction(e);
      pen.move(p.x, p.y);
    }
    return;
  }
  if (!canSteer()) return;
  const p = fraction(e);
  run.input.move(p.x, p.y);
});
stage.addEventListener("pointerdown", (e) => {
  stage.focus();
  if (penOn()) {
    e.preventDefault();
    if (e.button !== 0) return;
    const p = rawFraction(e);
    if (pen.start(p.x, p.y)) {
      // Moves past the picture's edge still belong to the stroke (clamped).
      try {
        stage.setPointerCapture(e.pointerId);
      } catch {
        // A pointer the browser does not track: the stroke goes on without the capture.
      }
    }
    return;
  }
  if (!canSteer()) return;
  e.preventDefault();
  const p = fraction(e);
  run.input.move(p.x, p.y);
  run.input.button(e.button, true);
});
stage.addEventListener("pointerup", (e) => {
  if (pen.drawing()) {
    if (e.button === 0) pen.end();
    return;
  }
  if (!penOn() && canSteer()) run.input.button(e.button, false);
});
stage.addEventListener("pointercancel", () => pen.end());
stage.addEventListener("contextmenu", (e) => e.preventDefault());
stage.addEventListener("wheel", (e) => {
  if (!canSteer()) return;
  e.preventDefault();
  run.input.wheel(wheelMsg(e.deltaX, e.deltaY, e.deltaMode));
}, { passive: false });
const localChord = (e) => e.ctrlKey && e.altKey && e.shiftKey && ["KeyF", "KeyS", "KeyM"].includes(e.code);
stage.addEventListener("keydown", (e) => {
  if (localChord(e)) {
    if (e.code === "KeyS") act.stats();
    if (e.code === "KeyF") (document.fullscreenElement ? document.exitFullscreen() : stage.requestFullscreen()).catch(() => {});
    if (e.code === "KeyM") barBox.querySelector("select, button")?.focus();
    return e.preventDefault();
  }
  if (!canSteer()) return;
  e.preventDefault();
  run.input.key(true, e);
});
stage.addEventListener("keyup", (e) => {
  if (!canSteer()) return;
  e.preventDefault();
  run.input.key(false, e);
});
// Escape closes the power menu's confirmation, else the menu; the tools' confirmation, else the tools panel (the
// picture keeps its keys for the host).
document.addEventListener("keydown", (e) => {
  if (e.key !== "Escape" || stage.contains(e.target)) return;
  if (remote.power.state.menu) {
    e.preventDefault();
    if (remote.power.state.confirm) remote.power.confirm(false);
    else remote.power.toggle(false);
    return;
  }
  if (!tools.state.open) return;
  e.preventDefault();
  if (tools.state.confirm) tools.confirm(false);
  else {
    tools.toggle(false);
    barBox.querySelector("[data-role=tools]")?.focus();
  }
});
const releaseAll = () => {
  pen.end();
  if (run) run.input.releaseAll();
};
stage.addEventListener("blur", releaseAll);
window.addEventListener("blur", releaseAll);

// A reused window: a new ticket always connects again; without one only a connection that is over does.
listen("viewer-reopen", async () => {
  const fresh = await quiet(invoke("take_viewer_ticket"));
  if (!fresh && !canReopen(ui.get().conn)) return;
  ticket = fresh;
  if (!fresh) {
    const pw = await quiet(invoke("take_viewer_password"));
    if (pw) {
      password = pw;
      storedPw = false;
    }
  }
  if (run && !run.torn) dispatch({ type: "cancel" });
  connect();
});

async function start() {
  password = await quiet(invoke("take_viewer_password"));
  message = await quiet(invoke("take_viewer_message"));
  ticket = await quiet(invoke("take_viewer_ticket"));
  if (!password) {
    password = await quiet(invoke("secret_get", { name: secretName(target) }));
    storedPw = typeof password === "string" && password !== "";
  }
  await quiet(invoke("rtc_bridge_ready"));
  connect();
}
start();
