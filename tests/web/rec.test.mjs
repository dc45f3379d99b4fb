import { test } from "node:test";
import assert from "node:assert/strict";
import { KEY_ASK_MS, REC_QUEUE_FRAMES, playableFile, readEncodedFrame, recorder } from "../../web/assets/viewer/rec.js";
import { bridgeClient } from "../../web/assets/viewer/rtc.js";
import { readHostMsg } from "../../web/assets/viewer/hostmsg.js";

// A type-2 frame as the bridge builds it.
function encoded(key, ts, unit) {
  const out = new Uint8Array(10 + unit.length);
  out[0] = 2;
  out[1] = key ? 1 : 0;
  new DataView(out.buffer).setBigUint64(2, BigInt(ts), true);
  out.set(unit, 10);
  return out;
}

function fakeSocket() {
  const on = {};
  return {
    sent: [],
    send(x) { this.sent.push(x); },
    close() {},
    addEventListener(name, f) { on[name] = f; },
    feed(data) { on.message({ data }); },
  };
}

test("bridge client: type-2 frames with their key flag and exact time stamp, and the record request", async () => {
  const sock = fakeSocket();
  const got = [];
  const bridge = bridgeClient(sock, { encoded: (f) => got.push([f.key, f.ts, [...f.data]]) });
  sock.feed(encoded(true, "18446744073709551615", [0, 0, 0, 1, 0x65]).buffer);
  sock.feed(encoded(false, 33333, []).buffer);
  sock.feed(new Uint8Array([2, 1, 0, 0]).buffer);
  assert.deepEqual(got, [[true, "18446744073709551615", [0, 0, 0, 1, 0x65]], [false, "33333", []]]);
  assert.equal(readEncodedFrame(new Uint8Array(9).fill(2)), null);

  const on = bridge.record(true);
  assert.deepEqual(JSON.parse(sock.sent.at(-1)), { op: "record", id: 1, on: true });
  sock.feed('{"ok":null,"re":1}');
  assert.equal(await on, null);
});

test("host's recording answers are read strictly", () => {
  const cases = [
    [{ t: "recording", on: true, accepted: true }, { t: "recording", on: true, accepted: true, reason: null }],
    [{ t: "recording", on: false, accepted: false, reason: "revoked" }, { t: "recording", on: false, accepted: false, reason: "revoked" }],
    [{ t: "recording", on: false, accepted: false, reason: 5 }, { t: "recording", on: false, accepted: false, reason: null }],
    [{ t: "recording", on: "yes", accepted: true }, null],
    [{ t: "recording", on: true }, null],
  ];
  for (const [input, want] of cases) assert.deepEqual(readHostMsg(JSON.stringify(input)), want, JSON.stringify(input));
});

// The recorder over fake commands: every call is logged; rec_push answers from `pushAnswer` (a value, an error
// thrown, or a promise the test holds).
function rig() {
  const log = [];
  const sent = [];
  let clock = 0;
  const r = {
    log,
    sent,
    pushAnswer: () => false,
    tick: (ms) => (clock += ms),
    bridgeLog: [],
  };
  const fakeBridge = { record: async (on) => r.bridgeLog.push(on) };
  r.bridgeOn = true;
  r.rec = recorder({
    invoke: async (cmd, args) => {
      log.push([cmd, args]);
      if (cmd === "rec_start") return "/home/t/Wideo/Pontra";
      if (cmd === "rec_stop") return ["/home/t/Wideo/Pontra/nagranie.mp4"];
      return null;
    },
    invokeRaw: async (cmd, body, headers) => {
      log.push([cmd, [...body], headers]);
      return r.pushAnswer();
    },
    sendControl: (m) => sent.push(m),
    bridge: () => (r.bridgeOn ? fakeBridge : null),
    now: () => clock,
  });
  return r;
}
const frame = (key, ts, byte) => ({ key, ts: String(ts), data: new Uint8Array([byte]) });
const flush = () => new Promise((resolve) => setImmediate(resolve));

test("recording: asked, started after the host agrees, frames pushed in order, stopped by the person", async () => {
  const r = rig();
  r.rec.frame(frame(true, 1, 1));
  r.rec.start("Pontra-123-20260101-120000");
  assert.equal(r.rec.state.phase, "asking");
  r.rec.frame(frame(true, 2, 2));
  assert.deepEqual(r.sent, [{ t: "recording", on: true }]);
  assert.deepEqual(r.log, [], "nothing is recorded before the host's answer");

  r.rec.answer({ t: "recording", on: true, accepted: true, reason: null });
  await flush();
  assert.equal(r.rec.state.phase, "recording");
  assert.deepEqual(r.log, [["rec_start", { name: "Pontra-123-20260101-120000" }]]);
  assert.deepEqual(r.bridgeLog, [true]);

  // The recorder waits for a key frame: the host is asked again, at most once a second.
  r.pushAnswer = () => true;
  for (const [i, f] of [frame(false, 10, 10), frame(false, 20, 20)].entries()) {
    r.tick(i * 10);
    r.rec.frame(f);
  }
  await r.rec.idle();
  assert.deepEqual(r.sent, [{ t: "recording", on: true }, { t: "recording", on: true }]);
  r.tick(KEY_ASK_MS);
  r.pushAnswer = () => false;
  for (const f of [frame(true, 30, 30), frame(false, 40, 40)]) r.rec.frame(f);
  r.rec.answer({ t: "recording", on: true, accepted: true, reason: null });
  r.rec.stop();
  await r.rec.idle();
  assert.deepEqual(r.log.slice(1), [
    ["rec_push", [10], { ts: "10" }],
    ["rec_push", [20], { ts: "20" }],
    ["rec_push", [30], { ts: "30" }],
    ["rec_push", [40], { ts: "40" }],
    ["rec_stop", undefined],
  ], "queued frames are written before the recorder is closed; a repeated agreement starts nothing");
  assert.deepEqual(r.sent.at(-1), { t: "recording", on: false });
  assert.deepEqual(r.bridgeLog, [true, false]);
  assert.deepEqual(r.rec.state, { phase: "idle", error: null, files: ["/home/t/Wideo/Pontra/nagranie.mp4"] });
});

test("recording: refused, revoked, lost, and a failing write end it with the right state", async () => {
  const cases = [
    {
      name: "refused before it began",
      run: async (r) => r.rec.answer({ on: false, accepted: false, reason: "denied" }),
      calls: [],
      error: "denied",
      off: false,
    },
    {
      name: "revoked while recording",
      run: async (r) => {
        r.rec.answer({ on: true, accepted: true });
        await flush();
        r.rec.frame(frame(true, 5, 5));
        r.rec.answer({ on: false, accepted: false, reason: "revoked" });
      },
      calls: ["rec_start", "rec_push", "rec_stop"],
      error: "revoked",
      off: false,
    },
    {
      name: "connection lost",
      run: async (r) => {
        r.rec.answer({ on: true, accepted: true });
        await flush();
        r.bridgeOn = false;
        r.rec.lost();
      },
      calls: ["rec_start", "rec_stop"],
      error: null,
      off: false,
    },
    {
      name: "the writer fails",
      run: async (r) => {
        r.rec.answer({ on: true, accepted: true });
        await flush();
        r.pushAnswer = () => {
          throw "brak miejsca na dysku";
        };
        r.rec.frame(frame(true, 5, 5));
        r.rec.frame(frame(false, 6, 6));
      },
      calls: ["rec_start", "rec_push", "rec_stop"],
      error: "brak miejsca na dysku",
      off: true,
    },
  ];
  for (const c of cases) {
    const r = rig();
    r.rec.start("n");
    await c.run(r);
    await r.rec.idle();
    assert.deepEqual(r.log.map((l) => l[0]), c.calls, c.name);
    assert.equal(r.rec.state.phase, "idle", c.name);
    assert.equal(r.rec.state.error, c.error, c.name);
    assert.equal(r.sent.some((m) => m.on === false), c.off, `${c.name}: the host is told only of the person's or the page's own stop`);
  }

  // Stopped while the host was still asked, and the agreement coming late: nothing starts.
  const r = rig();
  r.rec.start("n");
  r.rec.stop();
  r.rec.answer({ on: true, accepted: true });
  await r.rec.idle();
  assert.deepEqual(r.log, []);
  assert.deepEqual(r.sent, [{ t: "recording", on: true }, { t: "recording", on: false }]);
});

test("recording: a full queue drops up to the next key frame and asks for one", async () => {
  const r = rig();
  let release;
  const held = new Promise((resolve) => (release = resolve));
  r.pushAnswer = () => held;
  r.rec.start("n");
  r.rec.answer({ on: true, accepted: true });
  await flush();
  r.sent.length = 0;
  // The first frame is in the native call; REC_QUEUE_FRAMES more fill the queue.
  for (let i = 0; i <= REC_QUEUE_FRAMES; i++) r.rec.frame(frame(i === 0, i, i % 256));
  r.rec.frame(frame(false, 1000, 1));
  r.rec.frame(frame(false, 1001, 2));
  assert.deepEqual(r.sent, [{ t: "recording", on: true }], "one key-frame request");
  release(false);
  await flush();
  r.rec.frame(frame(false, 1002, 3));
  r.rec.frame(frame(true, 1003, 4));
  r.rec.frame(frame(false, 1004, 5));
  r.rec.stop();
  await r.rec.idle();
  const stamps = r.log.filter((l) => l[0] === "rec_push").map((l) => Number(l[2].ts));
  assert.equal(stamps.length, REC_QUEUE_FRAMES + 3);
  assert.deepEqual(stamps.slice(-3), [REC_QUEUE_FRAMES, 1003, 1004], "after the cut the stream goes on at the key frame");
});

test("a recording is offered to play once it is written, not while it runs or when nothing was written", () => {
  const cases = [
    [{ phase: "idle", error: null, files: ["/r/a.mp4", "/r/a-2.mp4"] }, "/r/a.mp4"],
    [{ phase: "idle", error: "revoked", files: ["/r/b.mp4"] }, "/r/b.mp4"],
    [{ phase: "idle", error: null, files: [] }, null],
    [{ phase: "idle", error: null, files: null }, null],
    [{ phase: "idle", error: null, files: [7, "", "/r/c.mp4"] }, "/r/c.mp4"],
    [{ phase: "stopping", error: null, files: ["/r/a.mp4"] }, null],
    [{ phase: "recording", error: null, files: ["/r/a.mp4"] }, null],
    [null, null],
  ];
  for (const [state, path] of cases) assert.equal(playableFile(state), path, JSON.stringify(state));
});
