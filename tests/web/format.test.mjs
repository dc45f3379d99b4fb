import { test } from "node:test";
import assert from "node:assert/strict";
import { countryName, formatDuration, formatId, formatSize } from "../../web/assets/lib/format.js";
import { errorLine, errorText, isNotFound } from "../../web/assets/lib/errors.js";
import { translator } from "../../web/assets/lib/i18n.js";
import { busyRunner } from "../../web/assets/lib/busy.js";
import { contentGeometry, drawerGeometry, windowOps } from "../../web/assets/lib/win.js";

test("IDs in groups of three", () => {
  const cases = [
    [731604258, "731 604 258"],
    ["731604258", "731 604 258"],
    ["office.pc@pontra", "office.pc@pontra"],
    ["12345", "12345"],
    [null, ""],
  ];
  for (const [input, out] of cases) assert.equal(formatId(input), out);
});

test("durations, sizes and countries", () => {
  assert.equal(formatDuration(0), "0:00");
  assert.equal(formatDuration(65), "1:05");
  assert.equal(formatDuration(3600 + 61), "1:01:01");
  assert.equal(formatDuration(-5), "0:00");
  assert.equal(formatSize(512, "en"), "512 B");
  assert.equal(formatSize(1536, "en"), "1.5 KB");
  assert.equal(formatSize(5 * 1024 * 1024, "en"), "5 MB");
  assert.equal(countryName("de", "en"), "Germany");
  assert.equal(countryName("DE", "pl"), "Niemcy");
  assert.equal(countryName("not a code", "pl"), "not a code");
});

test("command failures as text", () => {
  const t = translator("pl");
  const cases = [
    ["err.id_format", t("err.id_format"), null],
    ["perm.local_only", t("perm.local_only"), null],
    ["busy", "Zajęte, spróbuj za chwilę.", null],
    ["Command x not found", "Coś poszło nie tak.", "Command x not found"],
    ["err.no_such_key", "Coś poszło nie tak.", "err.no_such_key"],
    [new Error("boom"), "Coś poszło nie tak.", "boom"],
  ];
  for (const [err, text, detail] of cases) assert.deepEqual(errorText(t, err), { text, detail }, String(err));
  assert.deepEqual(errorLine(t, errorText(t, "boom!")), ["Coś poszło nie tak.", " Szczegóły: boom!"]);
  assert.deepEqual(errorLine(t, errorText(t, "busy")), ["Zajęte, spróbuj za chwilę.", ""]);
  assert.equal(isNotFound("Command access_pending not found"), true);
  assert.equal(isNotFound("err.not_found"), false);
});

test("a busy control runs one call at a time and spins only after its delay", async () => {
  const timers = [];
  const run = busyRunner({ delay: 300, setTimer: (fn, ms) => timers.push({ fn, ms }) && timers.length, clearTimer: (id) => { timers[id - 1].cleared = true; } });
  const log = [];
  let finish;
  const first = run(() => new Promise((r) => (finish = r)), {
    onStart: () => log.push("start"),
    onSpin: () => log.push("spin"),
    onDone: () => log.push("done"),
  });
  assert.deepEqual(await run(async () => log.push("second")), { skipped: true });
  assert.equal(timers[0].ms, 300);
  timers[0].fn();
  finish(7);
  assert.deepEqual(await first, { value: 7 });
  assert.deepEqual(log, ["start", "spin", "done"]);
  assert.equal(timers[0].cleared, true);
  assert.deepEqual(await run(() => Promise.reject("err.x")), { error: "err.x" });
});

test("a window sized to its content stays inside the work area, title bar included, and is centred there", () => {
  const monitor = { position: { x: 1366, y: 0 }, size: { width: 1366, height: 768 },
    work_area: { position: { x: 1366, y: 32 }, size: { width: 1366, height: 736 } } };
  // Content that fits: as tall as the content, centred in the area below the panel.
  assert.deepEqual(contentGeometry(440, 500, monitor, 1), { width: 440, height: 500, x: 1366 + 463, y: 32 + 94 });
  // Taller than the area: cut to the area less the title bar, at its top.
  assert.deepEqual(contentGeometry(440, 900, monitor, 1), { width: 440, height: 688, x: 1366 + 463, y: 32 });
  // Physical pixels on a doubled screen; fractions of a pixel round up before scaling.
  assert.deepEqual(contentGeometry(440, 300.2, { work_area: { position: { x: 0, y: 0 }, size: { width: 2000, height: 1600 } } }, 2),
    { width: 880, height: 602, x: 560, y: 451 });
  // Without a monitor: the content's size at the origin.
  assert.deepEqual(contentGeometry(440, 300, null, 1), { width: 440, height: 300, x: 0, y: 0 });
});

test("drawer geometry in physical pixels", async () => {
  const monitor = { position: { x: 1920, y: 0 }, size: { width: 2560, height: 1440 } };
  assert.deepEqual(drawerGeometry("bar", monitor, 2), { width: 720, height: 112, x: 1920 + 920, y: 0 });
  assert.deepEqual(drawerGeometry("open", monitor, 1), { width: 440, height: 680, x: 1920 + 1060, y: 380 });
  assert.deepEqual(drawerGeometry("bar", monitor, 1.25).width, 450);
  assert.deepEqual(drawerGeometry("bar", monitor, 1, 1), { width: 360, height: 100, x: 1920 + 1100, y: 0 });
  assert.deepEqual(drawerGeometry("bar", monitor, 2, 2), { width: 720, height: 288, x: 1920 + 920, y: 0 });
  assert.deepEqual(drawerGeometry("open", monitor, 1, 2).height, 680, "the open drawer keeps its size");
  const calls = [];
  const ops = windowOps(async (cmd, args) => calls.push([cmd, args]));
  await ops.setSize(360, 56);
  await ops.emit("lang-changed", { lang: "en" });
  assert.deepEqual(calls, [
    ["plugin:window|set_size", { width: 360, height: 56 }],
    ["plugin:event|emit", { event: "lang-changed", payload: { lang: "en" } }],
  ]);
});
