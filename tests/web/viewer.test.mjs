import { test } from "node:test";
import assert from "node:assert/strict";
import { readHostMsg, routeOf } from "../../web/assets/viewer/hostmsg.js";
import { inputState, keyMsg, pointerFraction, wheelMsg } from "../../web/assets/viewer/input.js";
import { fingerprintList } from "../../web/assets/viewer/fingerprints.js";
import { initialQuality, qualityMsg, sampleOf, vstats } from "../../web/assets/viewer/stats.js";
import { connectMsg, registerMsg, signalClient } from "../../web/assets/viewer/signal.js";
import { bridgeClient, readVideoFrame, videoFrameBytes } from "../../web/assets/viewer/rtc.js";
import { canReopen, helloMsg, initialSession, saidReason, step, windowMark } from "../../web/assets/viewer/session.js";

const read = (obj) => readHostMsg(JSON.stringify(obj));

test("host messages are read by the page's rules", () => {
  const cases = [
    [{ t: "auth_ok", perm: { input: true, clipboard: 1, draw: false, restart: "yes" }, screens: [], active: "x", resume_s: 999999 },
      { t: "auth_ok", perm: { input: true, clipboard: false, files: false, audio: false, restart: false, draw: false }, screens: [], active: 0, resume_s: 604800 }],
    [{ t: "auth_ok", perm: {}, screens: [], active: 1, resume_s: 0, pake_confirm: 5 },
      { t: "auth_ok", perm: { input: false, clipboard: false, files: false, audio: false, restart: false }, screens: [], active: 1 }],
    [{ t: "displays", screens: [{ id: 0, w: 1920, h: 1080, name: "A", primary: true }, { id: 2, w: "x" }, { w: 5 }], active: "1" },
      { t: "displays", screens: [{ id: 0, w: 1920, h: 1080, name: "A", builtin: false, primary: true },
        { id: 2, w: 0, h: 0, name: "#3", builtin: false, primary: false }], active: null, all: false, all_supported: false }],
    [{ t: "idle", left_secs: null }, { t: "idle", left_secs: null }],
    [{ t: "idle", left_secs: 12.9 }, { t: "idle", left_secs: 12 }],
    [{ t: "idle", left_secs: -3 }, { t: "idle", left_secs: 0 }],
    [{ t: "idle", left_secs: "5" }, null],
    [{ t: "session_limit", left_secs: 61.5 }, { t: "session_limit", left_secs: 61 }],
    [{ t: "session_limit" }, null],
    [{ t: "caps", v: 1, features: ["ptr", 3, "cursor"], modules: [null], console_shells: ["a", "b", "c", "d", "e", "f", "g", "h", "i"] },
      { t: "caps", v: 1, features: ["ptr", "cursor"], modules: [], tools: [], console_shells: ["a", "b", "c", "d", "e", "f", "g", "h"] }],
    [{ t: "bye" }, { t: "bye", reason: "closed" }],
    [{ t: "auth_denied" }, { t: "auth_denied", reason: "rejected" }],
    [{ t: "error" }, { t: "error", code: "", msg: "" }],
    [{ t: "waiting", reason: 4 }, { t: "waiting" }],
    [{ t: "chat", text: 4 }, null],
    [{ t: "cursor", id: "x".repeat(65) }, { t: "cursor", id: null }],
    [{ t: "nonesuch" }, null],
    [{ t: 3 }, null],
  ];
  for (const [input, want] of cases) assert.deepEqual(read(input), want, JSON.stringify(input));
  assert.equal(readHostMsg("not json"), null);
  assert.equal(readHostMsg("[\"bye\"]"), null);
  assert.deepEqual([routeOf("xfer"), routeOf("files_offer"), routeOf("fm_part"), routeOf("journal"), routeOf("chat")],
    ["transfer", "transfer", "transfer", "journal", "control"]);
});

test("hello: pake with a password, the window mark cleaned, idle always; the fallback never carries a password", () => {
  assert.equal(windowMark("00ab-CDzz9f0123456789abcdef"), "00ab9f0123456789");
  assert.equal(windowMark(undefined), "");
  assert.deepEqual(helloMsg({ signed: true, password: "pw", name: "Jan", win: "" }), { t: "hello", pake: true, name: "Jan", idle: true });
  assert.deepEqual(helloMsg({ signed: true, password: null, name: "Jan", win: "ab12" }),
    { t: "hello", pake: false, name: "Jan", idle: true, win: "ab12" });
  assert.deepEqual(helloMsg({ signed: false, password: null, name: "Jan" }), { t: "hello", password: null, name: "Jan" });
  assert.equal(helloMsg({ signed: false, password: "pw", name: "Jan" }), null);
});

test("pointer, wheel and keys map to the host's conventions", () => {
  const box = { left: 10, top: 0, width: 400, height: 300 };
  // A 16:9 picture in a 4:3 box: bars above and below.
  assert.deepEqual(pointerFraction(210, 150, box, 1280, 720), { x: 0.5, y: 0.5 });
  assert.deepEqual(pointerFraction(0, 10, box, 1280, 720), { x: 0, y: 0 });
  assert.deepEqual(pointerFraction(500, 299, box, 1280, 720), { x: 1, y: 1 });
  assert.deepEqual(pointerFraction(110, 100, box, 1280, 720), { x: 0.25, y: 0.2778 });
  assert.deepEqual(wheelMsg(0, 3, 1), { t: "wh", dx: 0, dy: 120 });
  assert.deepEqual(wheelMsg(-1, 0, 2), { t: "wh", dx: -800, dy: 0 });
  assert.deepEqual(wheelMsg(0.4, 12.6, 0), { t: "wh", dx: 0, dy: 13 });
  assert.equal(wheelMsg(0, 0, 0), null);
  assert.equal(wheelMsg(0.2, -0.3, 0), null);
  assert.deepEqual(keyMsg(true, { code: "KeyA", metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }),
    { t: "kd", code: "KeyA", mods: ["Shift", "Control", "Alt", "Meta"] });
  assert.deepEqual(keyMsg(false, { code: "KeyA", shiftKey: true }), { t: "ku", code: "KeyA", mods: [] });
  assert.equal(keyMsg(true, { code: "" }), null);
  assert.equal(keyMsg(true, { code: "Unidentified" }), null);
});

test("moves go on ptr only with no button held; the last one is re-sent on control before a button or wheel", () => {
  const sent = [];
  let open = true;
  const input = inputState((ch, m) => sent.push([ch, JSON.stringify(m)]), () => open);
  input.move(0.1, 0.2);
  input.move(0.3, 0.4);
  input.button(0, true);
  input.move(0.5, 0.5);
  input.button(0, false);
  input.move(0.6, 0.6);
  input.wheel(wheelMsg(0, 1, 1));
  input.wheel(wheelMsg(0, 1, 1));
  open = false;
  input.move(0.7, 0.7);
  input.button(2, true);
  assert.deepEqual(sent, [
    ["ptr", '{"t":"mm","x":0.1,"y":0.2}'],
    ["ptr", '{"t":"mm","x":0.3,"y":0.4}'],
    ["control", '{"t":"mm","x":0.3,"y":0.4}'],
    ["control", '{"t":"mb","b":0,"d":true}'],
    ["control", '{"t":"mm","x":0.5,"y":0.5}'],
    ["control", '{"t":"mb","b":0,"d":false}'],
    ["ptr", '{"t":"mm","x":0.6,"y":0.6}'],
    ["control", '{"t":"mm","x":0.6,"y":0.6}'],
    ["control", '{"t":"wh","dx":0,"dy":40}'],
    ["control", '{"t":"wh","dx":0,"dy":40}'],
    ["control", '{"t":"mm","x":0.7,"y":0.7}'],
    ["control", '{"t":"mb","b":2,"d":true}'],
  ]);
  sent.length = 0;
  input.key(true, { code: "KeyQ" });
  input.releaseAll();
  assert.deepEqual(sent.map((s) => s[1]), ['{"t":"kd","code":"KeyQ","mods":[]}', '{"t":"ku","code":"KeyQ","mods":[]}',
    '{"t":"mb","b":2,"d":false}']);
  sent.length = 0;
  input.button(0, true);
  input.forget();
  input.releaseAll();
  assert.deepEqual(sent.map((s) => s[1]), ['{"t":"mb","b":0,"d":true}']);
});

test("fingerprint lists follow the native rules", () => {
  const cases = [
    ["v=0\r\na=fingerprint:SHA-256 ab:cd\r\na=fingerprint:sha-256 AB:CD\r\n", "sha-256 AB:CD"],
    ["a=fingerprint:sha-256 12:ef\na=fingerprint:sha-1 aa\n", "sha-1 AA,sha-256 12:EF"],
    ["  a=fingerprint:  sha-256   ee:ff  \n", "sha-256 EE:FF"],
    ["a=fingerprint:nospace\n", ""],
    ["A=fingerprint:sha-256 aa\n", ""],
    ["", ""],
  ];
  for (const [sdp, want] of cases) assert.equal(fingerprintList(sdp), want, JSON.stringify(sdp));
});

test("quality requests and the starting mode", () => {
  assert.deepEqual(qualityMsg({ mode: "original" }), { t: "quality", mode: "best", lossless: true, scale: 1 });
  assert.deepEqual(qualityMsg({ mode: "best" }, ["lossless"]), { t: "quality", mode: "best", lossless: true, scale: 1 });
  assert.deepEqual(qualityMsg({ mode: "best" }, []), { t: "quality", mode: "best" });
  assert.deepEqual(qualityMsg({ mode: "speed", kbps: 2500, maxFps: 30 }), { t: "quality", mode: "speed", max_fps: 30, max_bitrate: 2500000 });
  assert.deepEqual(qualityMsg({}), { t: "quality" });
  assert.equal(initialQuality("best", "speed"), "best");
  assert.equal(initialQuality("Best", "speed"), "speed");
  assert.equal(initialQuality(null, "ultra"), "auto");
});

test("vstats between two samples", () => {
  const report = (o) => [{ type: "codec" }, { type: "inbound-rtp", kind: "video", ...o }];
  const a = sampleOf(report({ framesDecoded: 10, framesDropped: 1, framesReceived: 12, totalDecodeTime: 0.1, packetsLost: 2 }), 1000);
  const b = sampleOf(report({ framesDecoded: 40, framesDropped: 2, framesReceived: 43, totalDecodeTime: 0.25, packetsLost: 3 }), 2000);
  assert.deepEqual(vstats(a, b), { t: "vstats", dec_fps: 30, drop_s: 1, dec_ms: 5, recv_fps: 31, jb_ms: null, lost: 3 });
  const idle = sampleOf(report({ framesDecoded: 40, framesDropped: 2, totalDecodeTime: 0.25 }), 3500);
  assert.deepEqual(vstats(b, idle), { t: "vstats", dec_fps: 0, drop_s: 0, dec_ms: null, jb_ms: null });
  assert.equal(vstats(a, sampleOf(report({ framesDecoded: 20 }), 1400)), null);
  assert.equal(vstats(b, sampleOf(report({ framesDecoded: 5, framesDropped: 2 }), 3000)), null);
  assert.equal(vstats(null, b), null);
});

function fakeSocket() {
  const on = {};
  return {
    sent: [],
    closed: false,
    send(x) { this.sent.push(x); },
    close() { this.closed = true; },
    addEventListener(name, f) { on[name] = f; },
    feed(data) { on.message({ data }); },
  };
}

test("signalling: registration, connect, ping every 25 s, 60 s of silence ends", () => {
  assert.equal(JSON.stringify(registerMsg({ id: null, key: "k", name: "N", app: "1.0", pub: "P" })),
    '{"t":"register","v":1,"id":null,"key":"k","name":"N","os":"linux","app":"1.0","pub":"P","role":"viewer"}');
  assert.deepEqual(connectMsg({ target: "123", message: null, invite: "inv" }), { t: "connect", target: "123", invite: "inv" });
  // The PIN travels with its invitation only.
  assert.deepEqual(connectMsg({ target: "123", invite: "inv", pin: "482913" }), { t: "connect", target: "123", invite: "inv", pin: "482913" });
  assert.deepEqual(connectMsg({ target: "123", pin: "482913" }), { t: "connect", target: "123" });
  let now = 0;
  const got = [];
  const closed = [];
  const sock = fakeSocket();
  const client = signalClient(sock, { message: (m) => got.push(m), closed: (r) => closed.push(r) }, () => now);
  sock.feed('{"t":"ping"}');
  sock.feed('["bye","s1","done"]');
  sock.feed("nonsense");
  assert.deepEqual(sock.sent, ['{"t":"pong"}']);
  assert.deepEqual(got, [{ t: "bye", session: "s1", reason: "done" }]);
  now = 25000;
  client.tick(now);
  assert.equal(sock.sent.at(-1), '{"t":"ping"}');
  now = 59999;
  client.tick(now);
  assert.deepEqual(closed, []);
  now = 60000;
  client.tick(now);
  assert.deepEqual(closed, ["conn.server_lost"]);
  assert.equal(sock.closed, true);
});

test("bridge client: requests and replies in order, channel indexes, frames", async () => {
  const sock = fakeSocket();
  const events = [];
  const bridge = bridgeClient(sock, {
    open: (l) => events.push(["open", l]),
    text: (l, d) => events.push(["text", l, d]),
    binary: (l, b) => events.push(["bin", l, [...b]]),
    frame: (f) => events.push(["frame", f.width, f.height, [...f.y], [...f.u], [...f.v]]),
    ice: (c) => events.push(["ice", c.candidate]),
  });
  const offered = bridge.offer({ iceServers: [], iceTransportPolicy: "relay" });
  const req = JSON.parse(sock.sent[0]);
  assert.deepEqual(req, { op: "offer", id: 1, config: { iceServers: [], iceTransportPolicy: "relay" }, channels: ["control", "clip-bin", "lossless", "ptr"] });
  const second = bridge.setLocal({ type: "offer", sdp: "x" });
  sock.feed('{"ok":{"sdp":"v=0"},"re":1}');
  sock.feed('{"err":"brak polaczenia","re":2}');
  assert.equal(await offered, "v=0");
  await assert.rejects(second, /brak polaczenia/);
  sock.feed('{"ch":3,"ev":"dc_open"}');
  sock.feed('{"ch":0,"data":"{}","ev":"dc_msg"}');
  sock.feed('{"candidate":{"candidate":"c1","sdpMLineIndex":0,"sdpMid":"0"},"ev":"ice"}');
  bridge.sendText("ptr", '{"t":"mm"}');
  assert.deepEqual(JSON.parse(sock.sent.at(-1)), { op: "dc_text", ch: 3, data: '{"t":"mm"}' });
  bridge.sendBinary("clip-bin", new Uint8Array([9]));
  assert.deepEqual([...new Uint8Array(sock.sent.at(-1))], [1, 9]);
  const frame = videoFrameBytes(3, 3, new Uint8Array(9).fill(16), new Uint8Array(4).fill(128), new Uint8Array(4).fill(240));
  assert.equal(frame.length, 26);
  sock.feed(frame.buffer);
  sock.feed(new Uint8Array([1, 1, 7, 8]).buffer);
  assert.deepEqual(events, [
    ["open", "ptr"],
    ["text", "control", "{}"],
    ["ice", "c1"],
    ["frame", 3, 3, Array(9).fill(16), Array(4).fill(128), Array(4).fill(240)],
    ["bin", "clip-bin", [7, 8]],
  ]);
  assert.equal(readVideoFrame(frame.slice(0, 25).buffer), null);
  bridge.frameAck();
  assert.equal(sock.sent.at(-1), '{"op":"frame_ack"}');
});

const run = (events, init = initialSession()) => {
  let state = init;
  const effects = [];
  for (const [ev, now = 0] of events) {
    const r = step(state, ev, now);
    state = r.state;
    effects.push(...r.effects.map((e) => e.do));
  }
  return { state, effects };
};

test("state machine: verdicts, held candidates, password, resume, reopen", () => {
  const toAnswer = [[{ type: "start" }], [{ type: "registered" }], [{ type: "connecting", session: "s" }],
    [{ type: "remote_candidate", candidate: { candidate: "c" } }]];
  let r = run([...toAnswer, [{ type: "answer", signed: true, verdict: { result: "ok", first: true } }], [{ type: "remote_set" }]]);
  assert.deepEqual(r.effects, ["set_remote", "add_ice"]);
  r = run([...toAnswer, [{ type: "answer", signed: true, verdict: { result: "bad_signature" } }]]);
  assert.deepEqual([r.state.phase, r.state.reason, r.effects], ["error", "bad_signature", ["teardown"]]);
  r = run([...toAnswer, [{ type: "answer", signed: true, verdict: { result: "key_changed", key: "K" } }]]);
  assert.deepEqual([r.state.phase, r.effects], ["identity", ["ask"]]);
  assert.equal(canReopen(r.state), true);
  r = run([...toAnswer, [{ type: "answer", signed: true, verdict: { result: "key_changed", key: "K" } }], [{ type: "repin" }]]);
  assert.deepEqual([r.state.phase, r.effects], ["negotiating", ["ask", "repin"]]);
  r = run([...toAnswer, [{ type: "answer", signed: false, verdict: { result: "legacy" } }], [{ type: "legacy_ok" }],
    [{ type: "remote_set" }], [{ type: "control_open", name: "N" }]], initialSession({ password: "pw" }));
  assert.deepEqual([r.state.phase, r.state.reason, r.effects], ["error", "legacy_password", ["ask", "set_remote", "add_ice", "teardown"]]);

  const live = [...toAnswer, [{ type: "answer", signed: true, verdict: { result: "ok" } }], [{ type: "remote_set" }],
    [{ type: "control_open", name: "N" }], [{ type: "host", msg: { t: "waiting" } }]];
  r = run([...live, [{ type: "host", msg: { t: "auth_ok", perm: {}, screens: [], active: 0, resume_s: 60 } }, 1000],
    [{ type: "pc_state", state: "disconnected" }, 5000], [{ type: "tick" }, 14999]]);
  assert.equal(r.state.phase, "live");
  r = run([...live, [{ type: "host", msg: { t: "auth_ok", perm: {}, screens: [], active: 0, resume_s: 60 } }, 1000],
    [{ type: "pc_state", state: "disconnected" }, 5000], [{ type: "tick" }, 15000]]);
  assert.deepEqual([r.state.phase, r.state.reason, r.effects.slice(-3)], ["ended", "failed", ["live", "teardown", "reconnect"]]);
  r = run([...live, [{ type: "host", msg: { t: "auth_ok", perm: {}, screens: [], active: 0 } }, 1000],
    [{ type: "pc_state", state: "failed" }, 5000]]);
  assert.deepEqual([r.state.phase, r.effects.includes("reconnect")], ["ended", false]);

  r = run([...live, [{ type: "host", msg: { t: "pake", params: {} } }]], initialSession({ password: "pw" }));
  assert.equal(r.effects.at(-1), "pake_respond");
  r = run([...live, [{ type: "host", msg: { t: "auth_ok", pake_confirm: "c", perm: {}, screens: [], active: 0 } }],
    [{ type: "pake_checked", ok: false }]], initialSession({ password: "pw" }));
  assert.deepEqual([r.state.phase, r.state.reason], ["error", "pake.unconfirmed"]);
  r = run([...live, [{ type: "host", msg: { t: "auth_denied", reason: "bad_password" } }]], initialSession({ password: "pw" }));
  assert.equal(r.state.phase, "password");
  r = run([...live, [{ type: "host", msg: { t: "auth_denied", reason: "rejected" } }], [{ type: "reopen" }]]);
  assert.deepEqual([r.state.phase, r.effects.at(-1)], ["denied", "reconnect"]);
  r = run([...live, [{ type: "reopen" }]]);
  assert.equal(r.effects.includes("reconnect"), false);
});

test("state machine: an invitation's PIN is asked for, asked again when wrong, and a lock ends it", () => {
  const hello = [[{ type: "start" }], [{ type: "registered" }], [{ type: "connecting", session: "s" }],
    [{ type: "answer", signed: true, verdict: { result: "ok" } }], [{ type: "remote_set" }],
    [{ type: "control_open", name: "N" }, 1000]];
  const cases = [
    // The computer refuses the invitation without its PIN: the PIN card, the session said goodbye to.
    { events: [...hello, [{ type: "host", msg: { t: "auth_denied", reason: "invite_pin" } }]], want: ["pin", "invite_pin"], bye: true },
    // The server's bye overtakes the computer's answer: still the PIN card.
    { events: [...hello, [{ type: "signal_bye", reason: "rejected" }, 2000],
      [{ type: "host", msg: { t: "auth_denied", reason: "invite_pin" } }, 2100]], want: ["pin", "invite_pin"], bye: true },
    // The server refuses a wrong PIN before any session: asked again.
    { events: [[{ type: "start" }], [{ type: "registered" }], [{ type: "signal_error", code: "bad_pin" }]], want: ["pin", "bad_pin"] },
    // Too many wrong ones: the attempt ends with its reason.
    { events: [[{ type: "start" }], [{ type: "registered" }], [{ type: "signal_error", code: "pin_locked" }]], want: ["error", "pin_locked"] },
    { events: [...hello, [{ type: "host", msg: { t: "auth_denied", reason: "invite_other_device" } }]], want: ["denied", "invite_other_device"] },
  ];
  for (const c of cases) {
    const r = run(c.events);
    assert.deepEqual([r.state.phase, r.state.reason], c.want, JSON.stringify(c.events.at(-1)));
    assert.equal(r.effects.includes("bye"), !!c.bye);
    assert.equal(r.effects.at(-1), "teardown");
  }
  // The PIN card connects anew; a cancel there ends the attempt.
  const asked = run([...hello, [{ type: "host", msg: { t: "auth_denied", reason: "invite_pin" } }]]).state;
  assert.equal(step(asked, { type: "start" }, 0).state.phase, "server");
  assert.deepEqual([step(asked, { type: "cancel" }, 0).state.phase, canReopen(asked)], ["ended", false]);
});

test("state machine: the server's bye waits for the host's own answer after hello", () => {
  const hello = [[{ type: "start" }], [{ type: "registered" }], [{ type: "connecting", session: "s" }],
    [{ type: "answer", signed: true, verdict: { result: "ok" } }], [{ type: "remote_set" }],
    [{ type: "control_open", name: "N" }, 1000]];
  const pw = initialSession({ password: "pw" });
  const cases = [
    // The wrong password's answer comes after the bye: the password card, not a refusal.
    { then: [[{ type: "signal_bye", reason: "rejected" }, 2000], [{ type: "host", msg: { t: "auth_denied", reason: "bad_password" } }, 2100],
      [{ type: "tick" }, 9000]], want: ["password", "bad_password"] },
    { then: [[{ type: "signal_bye", reason: "rejected" }, 2000], [{ type: "pc_state", state: "closed" }, 2200]], want: ["ended", "rejected"] },
    { then: [[{ type: "signal_bye", reason: "rejected" }, 2000], [{ type: "tick" }, 3499]], want: ["negotiating", null] },
    { then: [[{ type: "signal_bye", reason: "rejected" }, 2000], [{ type: "tick" }, 3500]], want: ["ended", "rejected"] },
  ];
  for (const c of cases) {
    const r = run([...hello, ...c.then], pw);
    assert.deepEqual([r.state.phase, r.state.reason], c.want, JSON.stringify(c.then));
  }
  // Live, the host's own bye (after its journal's last lines) ends the session; the server's alone, after the wait.
  const live = [...hello, [{ type: "host", msg: { t: "auth_ok", perm: {} } }, 1500]];
  const ends = [
    { then: [[{ type: "signal_bye", reason: "closed" }, 2000]], want: ["live", null] },
    { then: [[{ type: "signal_bye", reason: "closed" }, 2000], [{ type: "host", msg: { t: "bye", reason: "closed" } }, 2100]], want: ["ended", "closed"] },
    { then: [[{ type: "signal_bye", reason: "closed" }, 2000], [{ type: "tick" }, 3500]], want: ["ended", "closed"] },
  ];
  for (const c of ends) {
    const r = run([...live, ...c.then]);
    assert.deepEqual([r.state.phase, r.state.reason], c.want, JSON.stringify(c.then));
  }
  // Before hello there is no answer to wait for.
  const early = run([[{ type: "start" }], [{ type: "registered" }], [{ type: "signal_bye", reason: "rejected" }]]);
  assert.deepEqual([early.state.phase, early.state.reason], ["ended", "rejected"]);
});

test("the end card names who ended the session: this side, or the host's journal behind its short code", () => {
  const ended = (events) => events.reduce((s, [ev, at]) => step(s, ev, at ?? 0).state, initialSession());
  assert.equal(ended([[{ type: "start" }], [{ type: "cancel" }]]).reason, "self");
  const cases = [
    ["closed", [{ k: "start" }, { k: "end", reason: "host_ended" }], "host_ended"],
    ["closed", [{ k: "end", reason: "idle", duration_s: 5 }], "idle"],
    ["rejected", [{ k: "end", reason: "scam_reported" }], "scam_reported"],
    ["closed", [{ k: "end", reason: "closed" }], "closed"],
    ["closed", [{ k: "end", reason: "host_ended" }, { k: "activity" }], "closed"],
    ["closed", [], "closed"],
    ["self", [{ k: "end", reason: "viewer_ended" }], "self"],
    ["bad_signature", [{ k: "end", reason: "host_ended" }], "bad_signature"],
    ["closed", [{ k: "end", reason: 5 }], "closed"],
  ];
  for (const [reason, entries, want] of cases) assert.equal(saidReason(reason, entries), want, `${reason} ${JSON.stringify(entries)}`);
});
