import { test } from "node:test";
import assert from "node:assert/strict";
import { COMEBACK_EVERY_MS, COMEBACK_WINDOW_MS, comebackWatch } from "../../web/assets/viewer/comeback.js";

function watch() {
  const calls = [];
  const w = comebackWatch({ reconnect: () => calls.push("reconnect"), changed: () => {} });
  return { w, calls };
}
const executing = (action = "restart") => ({ t: "power", action, state: "executing" });

test("after an executing restart and the session's end the page connects again at the interval until live", () => {
  const { w, calls } = watch();
  w.power(executing(), 1000);
  assert.equal(w.state.phase, "armed");
  w.conn("live", 1500);
  assert.equal(w.state.phase, "armed", "the restarting session itself is still live");
  w.conn("ended", 2000);
  assert.equal(w.state.phase, "waiting");
  w.tick(2000 + COMEBACK_EVERY_MS - 1);
  assert.deepEqual(calls, [], "nothing before the interval");
  w.tick(2000 + COMEBACK_EVERY_MS);
  assert.deepEqual(calls, ["reconnect"]);
  assert.equal(w.state.phase, "trying");
  w.tick(2000 + 3 * COMEBACK_EVERY_MS);
  assert.equal(calls.length, 1, "no second attempt while one runs");
  // The computer is not back yet: the server says it is offline.
  w.conn("starting", 8000);
  w.conn("error", 8100);
  assert.equal(w.state.phase, "waiting");
  w.tick(8100 + COMEBACK_EVERY_MS);
  assert.equal(calls.length, 2);
  assert.equal(w.state.attempts, 2);
  w.conn("server", 14000);
  w.conn("live", 15000);
  assert.equal(w.state.phase, "off", "back: the watch is over");
  w.conn("ended", 20000);
  w.tick(20000 + COMEBACK_EVERY_MS);
  assert.equal(calls.length, 2, "a later end of the new session starts no watch");
});

test("the watch starts only after a restart that is carried out", () => {
  const cases = [
    [{ t: "power", action: "shutdown", state: "executing" }, "off"],
    [{ t: "power", action: "restart", state: "awaiting_host" }, "off"],
    [{ t: "power", action: "restart", state: "denied", reason: "denied" }, "off"],
    [{ t: "lock_after", on: true }, "off"],
    [executing("safe_mode"), "waiting"],
    [executing("restart"), "waiting"],
  ];
  for (const [msg, phase] of cases) {
    const { w } = watch();
    w.power(msg, 0);
    w.conn("ended", 100);
    assert.equal(w.state.phase, phase, JSON.stringify(msg));
  }
  // A restart that fails after "executing" leaves nothing to wait for.
  const { w } = watch();
  w.power(executing(), 0);
  w.power({ t: "power", action: "restart", state: "failed", reason: "failed" }, 500);
  w.conn("ended", 1000);
  assert.equal(w.state.phase, "off");
});

test("a refusal, the technician's stop and the end of the window each end the watch", () => {
  {
    const { w } = watch();
    w.power(executing(), 0);
    w.conn("ended", 10);
    w.tick(10 + COMEBACK_EVERY_MS);
    w.conn("waiting", 20000);
    w.conn("denied", 21000);
    assert.equal(w.state.phase, "off", "the person at the computer said no");
  }
  {
    const { w, calls } = watch();
    w.power(executing(), 0);
    w.conn("ended", 10);
    w.stop();
    w.tick(10 + COMEBACK_EVERY_MS);
    assert.deepEqual(calls, []);
    assert.equal(w.state.phase, "off");
  }
  {
    const { w, calls } = watch();
    w.power(executing(), 0);
    w.conn("ended", COMEBACK_WINDOW_MS - 1000);
    w.tick(COMEBACK_WINDOW_MS);
    assert.equal(w.state.phase, "expired", "counted from the restart, not from the session's end");
    assert.deepEqual(calls, []);
    w.conn("starting", COMEBACK_WINDOW_MS + 1);
    w.conn("error", COMEBACK_WINDOW_MS + 2);
    assert.equal(w.state.phase, "expired", "a manual attempt after the window starts no new watch");
    w.conn("live", COMEBACK_WINDOW_MS + 3);
    assert.equal(w.state.phase, "off", "and once one goes live the note is gone");
  }
});
