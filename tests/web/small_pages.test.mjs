import { test } from "node:test";
import assert from "node:assert/strict";
import { INK_FADE_MS, INK_HOLD_MS, inkAlpha, inkModel, mapPoint } from "../../web/assets/ink/strokes.js";
import { screenReady, viewOnly, wizardSteps } from "../../web/assets/perm-wizard/steps.js";
import { CAPTURE_CAUSES, INPUT_UNAVAILABLE, captureWords, inputWhy } from "../../web/assets/lib/capture.js";
import { TABLES } from "../../web/assets/lib/i18n.js";
import { popupSize } from "../../web/assets/lib/win.js";

test("a point lands where the overlay's part of the drawing space puts it", () => {
  const cases = [
    // The right-hand monitor of two side by side.
    [[0.75, 0.5], [0.5, 0, 0.5, 1], 1920, 1080, { x: 960, y: 540 }],
    [[0.5, 0], [0.5, 0, 0.5, 1], 1920, 1080, { x: 0, y: 0 }],
    [[0.25, 1], [0.5, 0, 0.5, 1], 1920, 1080, { x: -960, y: 1080 }],
    [[0.25, 0.25], [0, 0, 1, 1], 800, 600, { x: 200, y: 150 }],
    // A lower monitor of a stack.
    [[0.5, 0.75], [0, 0.5, 1, 0.5], 1000, 500, { x: 500, y: 250 }],
  ];
  for (const [pt, vp, w, h, want] of cases) assert.deepEqual(mapPoint(pt, vp, w, h), want, JSON.stringify([pt, vp]));
  for (const vp of [[0, 0, 0, 1], [0, 0, 1], [0, 0, null, 1], "x"]) assert.equal(mapPoint([0.5, 0.5], vp, 10, 10), null);
  assert.equal(mapPoint([0.5], [0, 0, 1, 1], 10, 10), null);
});

test("strokes join by session and id, hold 3 s after their last piece, then fade out", () => {
  const m = inkModel();
  const vp = [0, 0, 1, 1];
  m.add({ session: "s", name: "Jan", id: 1, pts: [[0.1, 0.1]], vp }, 0);
  m.add({ session: "s", name: "Jan", id: 1, pts: [[0.2, 0.2], [0.3, "x"]], vp }, 1000);
  m.add({ session: "t", name: "Ola", id: 1, pts: [[0.5, 0.5]], vp }, 0);
  const at1 = m.visible(1000);
  assert.deepEqual(at1.map((s) => [s.name, s.pts.length, s.alpha]), [["Jan", 2, 1], ["Ola", 1, 1]]);
  assert.deepEqual(m.visible(INK_HOLD_MS + INK_FADE_MS / 2).map((s) => [s.name, s.alpha]), [["Jan", 1], ["Ola", 0.5]]);
  assert.deepEqual(m.visible(1000 + INK_HOLD_MS + INK_FADE_MS / 2).map((s) => s.name), ["Jan"]);
  assert.equal(m.empty(1000 + INK_HOLD_MS + INK_FADE_MS), true);
  assert.equal(inkAlpha(INK_HOLD_MS), 1);
  assert.equal(inkAlpha(INK_HOLD_MS + INK_FADE_MS + 1), 0);
});

test("the wizard has a step per fact; X11 needs nothing", () => {
  const steps = (s) => wizardSteps(s).map((x) => `${x.id}:${x.state}`).join(" ");
  assert.equal(steps({ session: "wayland", pipewire: true, consent: false, audio: true }),
    "session:ok pipewire:ok consent:todo audio:ok");
  assert.equal(steps({ session: "wayland", pipewire: false, consent: false, audio: false }),
    "session:ok pipewire:missing consent:missing audio:missing");
  assert.equal(steps({ session: "x11", pipewire: false, consent: false, audio: true }), "session:ok audio:ok");
  assert.equal(screenReady({ session: "x11", pipewire: false, consent: false }), true);
  assert.equal(screenReady({ session: "wayland", pipewire: true, consent: false }), false);
  assert.equal(screenReady({ session: "wayland", pipewire: true, consent: true }), true);
});

test("a Wayland desktop without remote control gets an input step that says so, and the wizard is not all ready", () => {
  const steps = (s) => wizardSteps(s).map((x) => `${x.id}:${x.state}${x.reason ? `:${x.reason}` : ""}`).join(" ");
  const base = { session: "wayland", pipewire: true, consent: true, audio: true };
  assert.equal(steps({ ...base, input: false, input_reason: "no_remote_desktop" }),
    "session:ok pipewire:ok consent:ok input:missing:no_remote_desktop audio:ok");
  assert.equal(steps({ ...base, input: false, input_reason: null }),
    "session:ok pipewire:ok consent:ok input:missing:no_remote_desktop audio:ok");
  assert.equal(steps({ ...base, input: true, input_reason: null }), "session:ok pipewire:ok consent:ok input:ok audio:ok");
  assert.equal(steps({ session: "x11", pipewire: false, consent: false, audio: true, input: true }), "session:ok audio:ok");
  assert.equal(viewOnly({ ...base, input: false }), true);
  assert.equal(viewOnly({ ...base, input: true }), false);
  assert.equal(viewOnly({ session: "x11", input: false }), false);
});

test("capture failures read as a cause with a remedy, the portal's own text only where no cause fits", () => {
  const cases = [
    ["pipewire_missing", "pipewire_missing", null],
    ["brak biblioteki PipeWire", "pipewire_missing", null],
    ["portal_denied", "denied", null],
    ["portal: brak decyzji w oknie systemowym", "no_decision", null],
    ["portal: brak strumienia", "no_stream", null],
    ["portal ScreenCast: brak polaczenia z magistrala sesji", "no_portal", null],
    ["GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name is not activatable", "no_portal", null],
    ["Portal request didn't succeed with no information", "failed", "Portal request didn't succeed with no information"],
    ["", "failed", null],
    [null, "failed", null],
  ];
  for (const [text, cause, detail] of cases) {
    const w = captureWords(text);
    assert.deepEqual([w.cause, w.why, w.fix, w.detail], [cause, `cap.why.${cause}`, `cap.fix.${cause}`, detail], String(text));
  }
  assert.equal(inputWhy("input_refused"), "cap.input.input_refused");
  assert.equal(inputWhy("<b>odd</b>"), "cap.input.no_remote_desktop");
  for (const lang of ["pl", "en"]) {
    for (const c of CAPTURE_CAUSES) for (const k of [`cap.why.${c}`, `cap.fix.${c}`]) assert.ok(TABLES[lang][k], `${lang} ${k}`);
    for (const r of INPUT_UNAVAILABLE) assert.ok(TABLES[lang][`cap.input.${r}`], `${lang} ${r}`);
  }
});

test("the help pop-up is sized to its content, at most 380 × 320, times the scale", () => {
  assert.deepEqual(popupSize(300.2, 150, 1), { width: 301, height: 150 });
  assert.deepEqual(popupSize(500, 400, 1), { width: 380, height: 320 });
  assert.deepEqual(popupSize(500, 200, 2), { width: 760, height: 400 });
  assert.deepEqual(popupSize(300, 100, 1.25), { width: 375, height: 125 });
  assert.deepEqual(popupSize(300, 100, 0), { width: 300, height: 100 });
});
