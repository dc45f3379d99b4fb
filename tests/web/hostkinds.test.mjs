import { test } from "node:test";
import assert from "node:assert/strict";
import { knownKind, readHostMsg, routeOf } from "../../web/assets/viewer/hostmsg.js";
import { PANEL_KINDS } from "../../web/assets/viewer/hostkinds.js";

// Every kind the host sends on "control", each with a well-formed example as the host writes it.
const HOST_KINDS = {
  waiting: {},
  audio_state: { on: false, reason: "no_permission" },
  camera_state: { state: "on" },
  camera_frame: { seq: 1, jpeg: "/9j/" },
  voice_state: { speaker: "off", mic: "asking" },
  clip_policy: { send: true, receive: true },
  auth_ok: { perm: {}, screens: [], active: 0 },
  auth_denied: { reason: "rejected" },
  power: { action: "restart", state: "done" },
  lock_after: { on: true },
  privacy_mode: { state: "on" },
  perm: { perm: {} },
  clip: { text: "x" },
  chat: { text: "x" },
  diag_report: { data: {} },
  caps: { v: 1, features: [], modules: [] },
  console: { id: 1, state: "open" },
  console_window: { state: "opened" },
  console_out: { id: 1, seq: 1, data: "x" },
  console_exit: { id: 1, seq: 2, code: null, truncated: false, timeout: false, cancelled: false },
  resize: { w: 1, h: 1, original_w: 1, original_h: 1, changed: true },
  displays: { screens: [], active: null, all: false, all_supported: false },
  files_offer: { id: 1, files: [], total: 0, count: 0 },
  files_get: { id: 1 },
  files_cancel: { id: 1, reason: "x" },
  files_done: { id: 1 },
  host_recording: { on: true },
  recording: { on: true, accepted: true },
  updating: {},
  bye: { reason: "closed" },
  error: { code: "x", msg: "" },
  wallpaper: { hidden: true, auto: true },
  cursor_shape: { id: "a", w: 1, h: 1, hx: 0.0, hy: 0.0, sw: 1.0, sh: 1.0, png: "iVBO" },
  module_progress: { id: 1, pct: 5, note: "" },
  module_result: { id: 1, report: { module: "x" } },
  module_error: { id: 1, code: "x" },
  bitlocker_key_state: { id: 1, drive: "C:", state: "x" },
  bitlocker_key_value: { id: 1, drive: "C:", keys: [] },
  cursor: { id: null },
  cursor_pos: { x: 0.5, y: 0.5 },
  xfer: { id: 1, dir: "up", files: [], total: 0, done: 0, state: "x" },
  host_state: { state: "normal", cad: false },
  input_blocked: { reason: "own_window" },
  text_focus: { on: true },
  privacy: { rects: [], manual: [], tabs: [], groups: [] },
  hidden_windows: { items: [] },
  session_limit: { left_secs: 10 },
  idle: { left_secs: null },
  // Carried as ready objects.
  fm_err: { id: 3, code: "bad_path" },
  journal: { session: "s", entries: [] },
  stats: {},
};

test("the page reads every kind the host sends: by its own reader, its panel's or its route", () => {
  assert.equal(Object.keys(HOST_KINDS).length, 51);
  for (const [t, fields] of Object.entries(HOST_KINDS)) {
    assert.ok(knownKind(t), `no reader for "${t}"`);
    if (PANEL_KINDS.has(t) || routeOf(t) !== "control") continue;
    const msg = readHostMsg(JSON.stringify({ t, ...fields }));
    assert.ok(msg, `the reader of "${t}" refuses the host's own form`);
  }
  assert.equal(knownKind("surprise"), false);
  assert.equal(readHostMsg('{"t":"surprise"}'), null);
});

test("the media and notice readers keep what the page may use and refuse the rest", () => {
  const cases = [
    ['{"t":"audio_state","on":"yes"}', null],
    ['{"t":"audio_state","on":false,"reason":"host_off"}', { t: "audio_state", on: false, reason: "host_off" }],
    ['{"t":"camera_state","state":"paused"}', null],
    [`{"t":"camera_state","state":"failed","reason":"${"u".repeat(40)}"}`, { t: "camera_state", state: "failed", reason: "u".repeat(32) }],
    ['{"t":"camera_frame","seq":0,"jpeg":"/9j/"}', null],
    ['{"t":"camera_frame","seq":1.5,"jpeg":"/9j/"}', null],
    [`{"t":"camera_frame","seq":2,"jpeg":"${"A".repeat(70001)}"}`, null],
    ['{"t":"voice_state","speaker":"loud","mic":"weird"}', { t: "voice_state", speaker: "on", mic: "off", why: null }],
    ['{"t":"voice_state","speaker":"off","mic":"stopped","why":"session_changed"}',
      { t: "voice_state", speaker: "off", mic: "stopped", why: "session_changed" }],
    ['{"t":"voice_state","speaker":"off","mic":"denied","why":"session_changed"}',
      { t: "voice_state", speaker: "off", mic: "denied", why: null }],
    ['{"t":"host_recording","on":1}', { t: "host_recording", on: false }],
  ];
  for (const [text, want] of cases) assert.deepEqual(readHostMsg(text), want, text);
});

test("hidden windows: only items inside the picture with a size survive, at most 32, apps named", () => {
  const good = { x: 0.1, y: 0.2, w: 0.3, h: 0.4, app: "" };
  const items = [good, { ...good, w: 0 }, { ...good, x: 1.5 }, { ...good, y: "0" }, null, { ...good, app: "a".repeat(80) },
    ...Array(40).fill({ ...good, app: "z" })];
  const msg = readHostMsg(JSON.stringify({ t: "hidden_windows", items }));
  assert.equal(msg.items.length, 32);
  assert.equal(msg.items[0].app, "?");
  assert.equal(msg.items[1].app, "a".repeat(64));
});

test("privacy rectangles: the lists follow the surviving rectangles, groups only when complete", () => {
  const msg = readHostMsg(JSON.stringify({ t: "privacy", rects: [[0, 0, 2, 1], [0.1, 0.1, 0.2, 0.2]], manual: [true, true],
    tabs: [5, -3], groups: [1, 2], finance: [false, true] }));
  assert.deepEqual(msg, { t: "privacy", rects: [[0.1, 0.1, 0.2, 0.2]], manual: [true], tabs: [0], groups: [2], finance: [true] });
  const short = readHostMsg(JSON.stringify({ t: "privacy", rects: [[0, 0, 1, 1]], manual: [], tabs: [], groups: [] }));
  assert.equal(short.groups, null);
});
