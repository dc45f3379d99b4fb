import { test } from "node:test";
import assert from "node:assert/strict";
import { audioText, cameraText, mediaController, voiceTexts, wallpaperMsg } from "../../web/assets/viewer/media.js";
import { STILL_MAX, stillAssembler, stillCancel, stillPieces } from "../../web/assets/viewer/still.js";
import { CAMERA_JPEG_MAX, cameraRelay, cameraSize, nextQuality } from "../../web/assets/accept/media.js";

function media(features) {
  const sent = [];
  const c = mediaController({ sendControl: (m) => sent.push(m), changed: () => {} });
  c.caps({ features });
  return { c, sent };
}

test("controls the host does not offer send nothing", () => {
  const { c, sent } = media(["audio"]);
  c.talk();
  c.mic();
  c.camera();
  assert.deepEqual(sent, []);
  c.audio();
  c.audio();
  assert.deepEqual(sent, [{ t: "audio", on: true }, { t: "audio", on: false }]);
});

test("camera pictures: acknowledged only while the view is open, dropped after the host closed it", () => {
  const { c, sent } = media(["camera"]);
  c.control({ t: "camera_frame", seq: 1, jpeg: "x" });
  assert.equal(c.state.camera.frame, null);
  c.camera();
  c.control({ t: "camera_state", state: "on", reason: null });
  c.control({ t: "camera_frame", seq: 2, jpeg: "x" });
  assert.equal(c.state.camera.frame.seq, 2);
  c.shown(2);
  c.control({ t: "camera_state", state: "denied", reason: null });
  assert.equal(c.state.camera.wanted, false);
  c.shown(3);
  assert.deepEqual(sent, [{ t: "camera", on: true }, { t: "camera_ack", seq: 2 }]);
});

test("state words: the texts each reported state picks", () => {
  const cases = [
    [audioText({ on: false, reason: null, wanted: false }), null],
    [audioText({ on: false, reason: null, wanted: true }), "audio_waiting"],
    [audioText({ on: false, reason: "host_off", wanted: true }), "audio_host_off"],
    [audioText({ on: true, reason: null, wanted: true }), "audio_on"],
    [voiceTexts({ speaker: "off", micState: "off", why: null }).join(), ""],
    [voiceTexts({ talk: true, speaker: "on", micState: "off", why: null }).join(), "speaker_on"],
    [voiceTexts({ talk: false, speaker: "on", micState: "off", why: null, capture: "no_mic" }).join(), "talk_no_mic"],
    [voiceTexts({ speaker: "muted", micState: "stopped", why: "session_changed" }).join(), "speaker_muted,mic_session_changed"],
    [cameraText({ state: "failed", reason: "unsupported", wanted: false }), "camera_none"],
    [cameraText({ state: "failed", reason: "not_authorized", wanted: false }), "camera_failed"],
    [cameraText({ state: null, reason: null, wanted: true }), "camera_asking"],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
  assert.deepEqual(wallpaperMsg("auto"), { t: "wallpaper" });
  assert.deepEqual(wallpaperMsg("hidden"), { t: "wallpaper", hide: true });
});

// The technician's microphone: recorded natively while talking, its failure ends the talking it was for.
test("talking switches the native recording; a microphone that cannot be recorded ends only its own talk", async () => {
  const calls = [];
  const sent = [];
  let refuse = new Set();
  const c = mediaController({
    sendControl: (m) => sent.push(m),
    changed: () => {},
    setTalk: async (on) => {
      const n = calls.push(on);
      await new Promise((r) => setTimeout(r, 0));
      if (refuse.has(n)) throw new Error("glos: brak mikrofonu");
    },
  });
  c.caps({ features: ["voice"] });
  const settle = () => new Promise((r) => setTimeout(r, 5));

  c.talk();
  await settle();
  c.talk();
  await settle();
  assert.deepEqual(calls, [true, false]);
  assert.deepEqual(sent, [{ t: "voice", talk: true }, { t: "voice", talk: false }]);

  // Refused while still talking: the host is told and the page says why.
  refuse = new Set([3]);
  c.talk();
  await settle();
  assert.deepEqual(sent.slice(2), [{ t: "voice", talk: true }, { t: "voice", talk: false }]);
  assert.equal(c.state.voice.talk, false);
  assert.deepEqual(voiceTexts(c.state.voice), ["talk_no_mic"]);

  // A refusal that comes after a newer switch changes nothing; a new talk clears the old failure.
  refuse = new Set([4]);
  c.talk(); // 4: will fail
  c.talk(false); // 5
  c.talk(true); // 6
  await settle();
  assert.deepEqual(calls.slice(3), [true, false, true]);
  assert.equal(c.state.voice.talk, true);
  assert.equal(c.state.voice.capture, null);
  assert.deepEqual(sent.slice(4), [{ t: "voice", talk: true }, { t: "voice", talk: false }, { t: "voice", talk: true }]);
});

test("talking stops recording when the computer says it has no speakers, and only then", async () => {
  const calls = [];
  const sent = [];
  const c = mediaController({ sendControl: (m) => sent.push(m), changed: () => {}, setTalk: async (on) => calls.push(on) });
  c.caps({ features: ["voice"] });
  c.talk();
  for (const speaker of ["on", "muted", "off"]) c.control({ t: "voice_state", speaker, mic: "off" });
  assert.equal(c.state.voice.talk, true);
  c.control({ t: "voice_state", speaker: "no_device", mic: "off" });
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(calls, [true, false]);
  assert.equal(c.state.voice.talk, false);
  assert.deepEqual(voiceTexts(c.state.voice), ["speaker_no_device"]);
  assert.deepEqual(sent, [{ t: "voice", talk: true }], "the host already knows");
  c.control({ t: "voice_state", speaker: "no_device", mic: "off" });
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(calls, [true, false], "not talking: nothing to stop");
});

const png = (n) => Uint8Array.from({ length: n }, (_, i) => i & 255);

test("still pictures: pieces join into one picture; sizes at the piece edge", () => {
  for (const n of [1, 8192, 8193, 20000]) {
    const a = stillAssembler();
    const pieces = stillPieces(9, png(n), 4, 3);
    assert.equal(pieces.length, Math.max(1, Math.ceil(n / 8192)));
    const results = pieces.map((p) => a.feed(p));
    assert.ok(results.slice(0, -1).every((r) => r === null));
    const last = results.at(-1);
    assert.deepEqual([last.show.id, last.show.w, last.show.h], [9, 4, 3]);
    assert.deepEqual(last.show.png, png(n));
  }
});

test("still pictures: foreign pieces, bad heads, overruns and cancels", () => {
  const a = stillAssembler();
  const [first, second] = stillPieces(5, png(9000), 2, 2);
  a.feed(first);
  assert.equal(a.feed(stillPieces(6, png(9000), 2, 2)[1]), null); // another id's next piece
  assert.equal(a.feed(stillCancel(6)), null); // a cancel of another picture leaves this one
  const done = a.feed(second);
  assert.ok(done.show);
  // A cancel with id 0 always hides; a picture decoded before it is no longer current.
  assert.deepEqual(a.feed(stillCancel(0)), { hide: true });
  assert.equal(a.current(done.show.generation), false);

  const head = (total, w, h, body = 0) => {
    const m = new Uint8Array(13 + body);
    const v = new DataView(m.buffer);
    m[0] = 1;
    v.setUint32(1, 1, true);
    v.setUint32(5, total, true);
    v.setUint16(9, w, true);
    v.setUint16(11, h, true);
    return m;
  };
  for (const bad of [head(0, 1, 1), head(STILL_MAX + 1, 1, 1), head(10, 0, 1), head(2, 1, 1, 3)]) {
    const b = stillAssembler();
    assert.equal(b.feed(bad), null);
    assert.equal(b.feed(stillPieces(1, png(4), 1, 1)[0].subarray(0, 13)), null);
  }
  // A next piece that runs past the total forgets the picture.
  const c = stillAssembler();
  c.feed(head(4, 1, 1, 2));
  const over = new Uint8Array([2, 1, 0, 0, 0, 1, 2, 3]);
  assert.equal(c.feed(over), null);
  assert.equal(c.feed(new Uint8Array([2, 1, 0, 0, 0, 1, 2])), null);
  assert.equal(c.feed(new Uint8Array([1, 2, 3])), null);
});

test("the consent window's camera relay: no camera says so, the host's refusal stops the pictures", async () => {
  const calls = [];
  const invoke = async (name, args) => {
    calls.push([name, args]);
  };
  const none = cameraRelay({ invoke, session: "s1", media: { getUserMedia: async () => { throw new Error("NotFound"); } } });
  await none.start();
  assert.equal(none.state, "off");
  assert.equal(none.error, "camera.unavailable");
  assert.deepEqual(calls, [["camera_stop", { session: "s1", reason: "no_device" }]]);

  // Opened, then the person stops it: the tracks end and the host is told.
  const stopped = [];
  const stream = { getTracks: () => [{ stop: () => stopped.push(1) }] };
  const timers = { set: () => 7, clear: (id) => stopped.push(`clear ${id}`) };
  globalThis.document = { createElement: (k) => (k === "video" ? { play: async () => {}, readyState: 0 } : { getContext: () => ({}) }) };
  const on = cameraRelay({ invoke, session: "s1", media: { getUserMedia: async () => stream }, timers });
  await on.start();
  assert.equal(on.state, "on");
  await on.stop();
  assert.equal(on.state, "off");
  assert.deepEqual(stopped, ["clear 7", 1]);
  assert.deepEqual(calls.at(-1), ["camera_stop", { session: "s1", reason: "host_stopped" }]);
  delete globalThis.document;
});

test("the camera's pictures: fitted within 640 by 480, never enlarged; the quality follows the last picture's size", () => {
  const sizes = [
    [[1280, 720], { w: 640, h: 360 }],
    [[640, 480], { w: 640, h: 480 }],
    [[320, 240], { w: 320, h: 240 }],
    [[480, 1080], { w: 213, h: 480 }],
    [[0, 0], { w: 640, h: 480 }],
  ];
  for (const [[w, h], want] of sizes) assert.deepEqual(cameraSize(w, h), want, `${w}x${h}`);
  const steps = [
    [0.6, CAMERA_JPEG_MAX + 1, 0.5],
    [0.35, CAMERA_JPEG_MAX * 2, 0.3],
    [0.3, CAMERA_JPEG_MAX * 2, 0.3],
    [0.6, CAMERA_JPEG_MAX * 0.6 - 1, 0.65],
    [0.8, 100, 0.8],
    [0.78, 100, 0.8],
    [0.6, CAMERA_JPEG_MAX * 0.6, 0.6],
    [0.6, CAMERA_JPEG_MAX, 0.6],
  ];
  for (const [q, bytes, want] of steps) assert.equal(nextQuality(q, bytes), want, `${q} after ${bytes}`);
});

test("the camera relay sends one picture at a time, none too large, and asks for 640 by 480 at 10 a second", async () => {
  const sent = [];
  let release = null;
  const invoke = (name, args) => {
    if (name !== "camera_frame") return Promise.resolve();
    sent.push(args.jpeg.length);
    return new Promise((r) => (release = r));
  };
  let asked = null;
  let size = 1000; // bytes of the next JPEG
  const qualities = [];
  const canvas = {
    width: 0, height: 0,
    getContext: () => ({ drawImage() {} }),
    toDataURL: (type, q) => (qualities.push(q), "data:image/jpeg;base64," + "A".repeat(Math.ceil(size / 3) * 4)),
  };
  globalThis.document = {
    createElement: (k) => (k === "video" ? { play: async () => {}, readyState: 4, videoWidth: 1280, videoHeight: 720 } : canvas),
  };
  const stream = { getTracks: () => [] };
  const relay = cameraRelay({ invoke, session: "s1", media: { getUserMedia: async (c) => ((asked = c), stream) },
    timers: { set: () => 1, clear() {} } });
  await relay.start();
  assert.deepEqual(asked, { video: { width: 640, height: 480, frameRate: 10 }, audio: false });
  const first = relay.frame();
  await relay.frame(); // skipped: the first is still on its way
  assert.equal(sent.length, 1);
  assert.deepEqual([canvas.width, canvas.height], [640, 360]);
  release();
  await first;
  size = CAMERA_JPEG_MAX + 10;
  await relay.frame(); // too large: not sent, the quality goes down
  assert.equal(sent.length, 1);
  assert.deepEqual(qualities, [0.6, 0.65]);
  assert.equal(relay.quality, 0.55);
  delete globalThis.document;
});
