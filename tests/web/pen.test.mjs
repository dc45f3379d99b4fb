import { test } from "node:test";
import assert from "node:assert/strict";
import { PEN_MAX_POINTS, penAvailable, penStrokes } from "../../web/assets/viewer/pen.js";
import { cursorCss, cursorFit, cursorShapes, initialCursorMode } from "../../web/assets/viewer/cursor.js";
import { readHostMsg } from "../../web/assets/viewer/hostmsg.js";

// Timers run by hand: `fire()` runs every timer that is due.
function fakeTimers() {
  const timers = new Map();
  let next = 1;
  return {
    setTimer: (fn, ms) => {
      timers.set(next, { fn, ms });
      return next++;
    },
    clearTimer: (id) => timers.delete(id),
    pending: () => [...timers.values()].map((t) => t.ms),
    fire() {
      const due = [...timers.entries()];
      timers.clear();
      for (const [, t] of due) t.fn();
    },
  };
}

test("a stroke starts inside the picture, is numbered from 1, skips tiny steps and clamps after the start", () => {
  const sent = [];
  const timers = fakeTimers();
  const pen = penStrokes((m) => sent.push(m), timers);
  assert.equal(pen.start(1.2, 0.5), false, "a press beside the picture draws nothing");
  assert.equal(pen.drawing(), false);
  assert.equal(pen.start(0.123456, 0.5), true);
  pen.move(0.1239, 0.5004);   // under 0.001 on both axes: skipped
  pen.move(0.1245, 0.5);      // 0.001 on x: kept
  pen.move(1.7, -0.3);        // outside: clamped
  assert.deepEqual(timers.pending(), [40], "one wait of 40 ms for the buffered points");
  assert.equal(sent.length, 0);
  timers.fire();
  assert.deepEqual(sent, [{ t: "draw", id: 1, pts: [[0.1235, 0.5], [0.1245, 0.5], [1, 0]] }]);
  pen.move(1.8, -1);          // the same clamped point again: skipped
  pen.end();
  assert.deepEqual(sent[1], { t: "draw", id: 1, pts: [], end: true }, "the release ends the stroke, even with no points left");
  assert.deepEqual(timers.pending(), []);

  pen.start(0.5, 0.5);
  pen.end();
  pen.start(0.6, 0.6);
  pen.end();
  assert.deepEqual(sent.slice(2).map((m) => [m.id, m.pts.length, m.end]), [[2, 1, true], [3, 1, true]]);
});

test("64 buffered points go at once, and no message carries more", () => {
  const sent = [];
  const timers = fakeTimers();
  const pen = penStrokes((m) => sent.push(m), timers);
  pen.start(0, 0);
  for (let i = 1; i < 150; i++) pen.move(i / 200, 0);
  assert.deepEqual(sent.map((m) => m.pts.length), [PEN_MAX_POINTS, PEN_MAX_POINTS]);
  assert.equal(sent[1].pts[0][0], 0.32, "the second message goes on where the first stopped");
  timers.fire();
  pen.end();
  assert.deepEqual(sent.map((m) => m.pts.length), [64, 64, 22, 0]);
  assert.ok(sent.every((m) => m.id === 1));
  assert.deepEqual(sent.map((m) => m.end === true), [false, false, false, true]);
});

test("the pen is offered while caps lists draw and the permission is not off", () => {
  const cases = [
    [["draw"], { draw: true }, true],
    [["draw"], { input: true }, true],
    [["draw"], { draw: false }, false],
    [["cursor"], { draw: true }, false],
    [["draw"], null, false],
  ];
  for (const [caps, perm, want] of cases) assert.equal(penAvailable(caps, perm), want, JSON.stringify([caps, perm]));
});

test("the host's pointer shape is scaled with the picture, its hotspot with it and kept inside", () => {
  const shape = { w: 32, h: 32, hx: 10, hy: 31 };
  const cases = [
    [1, { w: 32, h: 32, hx: 10, hy: 31 }],
    [0.5, { w: 16, h: 16, hx: 5, hy: 15 }],      // 15.5 rounds to 16, kept at 15 inside the image
    [0.833, { w: 27, h: 27, hx: 8, hy: 26 }],
    [3, { w: 96, h: 96, hx: 30, hy: 93 }],
    [8, { w: 128, h: 128, hx: 40, hy: 124 }],    // never above 128 px
    [0, { w: 32, h: 32, hx: 10, hy: 31 }],       // no usable scale: as it came
  ];
  for (const [scale, want] of cases) assert.deepEqual(cursorFit(shape, scale), want, `scale ${scale}`);
  assert.equal(cursorFit({ w: 129, h: 20, hx: 0, hy: 0 }, 0.5), null, "over 128 px: no CSS cursor");
  assert.equal(cursorFit({ w: 0, h: 20, hx: 0, hy: 0 }, 1), null);
  assert.equal(cursorCss("data:image/png;base64,AA", { hx: 3, hy: 4 }), 'url("data:image/png;base64,AA") 3 4, auto');
  assert.deepEqual(["local", "image", "hidden", "none", null].map(initialCursorMode), ["local", "image", "hidden", "local", "local"]);
});

test("pointer shapes are read by the page's rules and named by id", () => {
  const read = (o) => readHostMsg(JSON.stringify(o));
  assert.deepEqual(read({ t: "cursor_shape", id: "7", w: 31.6, h: -4, hx: "x", hy: 2000, sw: 32, sh: 32, png: "iVBO+/=" }),
    { t: "cursor_shape", id: "7", png: "iVBO+/=", w: 32, h: 0, hx: 0, hy: 1024, sw: 32, sh: 32 });
  assert.equal(read({ t: "cursor_shape", id: "7", png: "<svg>" }), null);
  assert.equal(read({ t: "cursor_shape", id: "x".repeat(65), png: "AA" }), null);
  assert.equal(read({ t: "cursor_shape", id: "7", png: "A".repeat(2000001) }), null);
  assert.deepEqual(read({ t: "cursor_pos", x: 1.5, y: -1 }), { t: "cursor_pos", x: 1, y: 0 });
  assert.equal(read({ t: "cursor_pos", x: null, y: 0 }), null);

  const shapes = cursorShapes();
  shapes.add({ id: "1", w: 8 });
  shapes.name("2");
  assert.equal(shapes.current(), null, "a name without its shape shows the default pointer");
  shapes.add({ id: "2", w: 9 });
  assert.equal(shapes.current().w, 9);
  for (let i = 3; i < 70; i++) shapes.add({ id: String(i) });
  shapes.name("1");
  assert.equal(shapes.current(), null, "the oldest shapes go beyond 64");
  shapes.name(null);
  assert.equal(shapes.current(), null);
});
