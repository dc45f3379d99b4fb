import { test } from "node:test";
import assert from "node:assert/strict";
import { CONSOLE_LINES_MAX, appendLines, consoleController, stripControls } from "../../web/assets/viewer/console.js";
import { powerActions, powerController } from "../../web/assets/viewer/power.js";

// The text shown after the pieces arrived one by one.
function shown(pieces) {
  let held = "";
  let lines = [];
  for (const p of pieces) {
    const r = stripControls(held, p);
    held = r.held;
    lines = appendLines(lines, r.text);
  }
  return lines.join("\n");
}

test("terminal control sequences are stripped, also when a piece ends inside one", () => {
  const cases = [
    [["\x1b[1;31mred\x1b[0m plain"], "red plain"],
    [["\x1b]0;user@host: ~\x07prompt"], "prompt"],
    [["\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\"], "link"],
    [["a\x1b[3", "2mb"], "ab"],
    [["a\x1b", "[Kb"], "ab"],
    [["a\x1b]0;ti", "tle\x07b"], "ab"],
    [["one\r\ntwo\r\n"], "one\ntwo\n"],
    [["bell\x07\x08 nul\x00"], "bell nul"],
    [["tab\there"], "tab\there"],
    [["\x1b(Bcharset \x1b=keypad"], "charset keypad"],
    [["zażółć ✓"], "zażółć ✓"],
  ];
  for (const [pieces, want] of cases) assert.equal(shown(pieces), want, JSON.stringify(pieces));
});

test("the pane keeps the newest lines and continues a line across pieces", () => {
  let lines = appendLines([], "par");
  lines = appendLines(lines, "tial\nnext");
  assert.deepEqual(lines, ["partial", "next"]);
  const many = Array.from({ length: CONSOLE_LINES_MAX + 5 }, (_, i) => `l${i}`).join("\n");
  lines = appendLines(["old"], many);
  assert.equal(lines.length, CONSOLE_LINES_MAX);
  assert.equal(lines.at(-1), `l${CONSOLE_LINES_MAX + 4}`);
  assert.equal(lines[0], "l5");
});

function konsole() {
  const sent = [];
  const c = consoleController({ sendControl: (m) => sent.push(m), changed: () => {} });
  c.caps({ features: ["console"], console_shells: ["zsh", "bash"] });
  assert.equal(c.state.available, false, "not for a session without remote control");
  c.perm({ input: true });
  return { c, sent, last: (tag) => sent.filter((m) => m.t === tag).at(-1) };
}

test("a console opens with the chosen shell, runs one command at a time and reads its own answers only", () => {
  const { c, sent, last } = konsole();
  assert.equal(c.state.shell, "zsh", "the host's first shell is the default");
  c.pick("bash");
  c.pick("fish");
  c.start();
  const open = last("console_open");
  assert.equal(open.shell, "bash");
  c.start();
  assert.equal(sent.filter((m) => m.t === "console_open").length, 1, "a console asked for is not asked again");
  assert.equal(c.run("ls"), false, "nothing runs before the host opened the console");
  c.control({ t: "console", id: open.id + 1, state: "open" });
  assert.equal(c.state.phase, "asking", "another console's answer is not this one's");
  c.control({ t: "console", id: open.id, state: "awaiting_host" });
  c.control({ t: "console", id: open.id, state: "open", shell: "bash" });
  assert.equal(c.run("   "), false);
  assert.equal(c.run("echo hi"), true);
  assert.deepEqual(last("console_run"), { t: "console_run", id: open.id, cmd: "echo hi", seq: 1 });
  assert.equal(c.run("second"), false, "a second command waits for the first");
  c.control({ t: "console_out", id: open.id, seq: 1, data: "h" });
  c.control({ t: "console_out", id: open.id, seq: 1, data: "i\n" });
  c.control({ t: "console_exit", id: open.id, seq: 7, code: 9, truncated: false, timeout: false, cancelled: false });
  assert.ok(c.state.running, "an exit of another command is ignored");
  c.control({ t: "console_exit", id: open.id, seq: 1, code: 0, cwd: "/tmp", truncated: false, timeout: false, cancelled: false });
  assert.equal(c.state.exit.code, 0);
  assert.deepEqual(c.state.lines, ["$ echo hi", "hi", ""]);
  c.run("exit 3");
  assert.equal(last("console_run").seq, 2);
  assert.equal(c.state.lines.at(-1), "", "the command's line starts after the output");
  assert.equal(c.state.lines.at(-2), "/tmp$ exit 3");
  c.cancel();
  assert.deepEqual(last("console_cancel"), { t: "console_cancel", id: open.id });
  c.control({ t: "console_exit", id: open.id, seq: 2, code: null, truncated: false, timeout: false, cancelled: true });
  c.cancel();
  assert.equal(sent.filter((m) => m.t === "console_cancel").length, 1, "nothing to cancel once it ended");
  c.close();
  assert.deepEqual(last("console_close"), { t: "console_close", id: open.id });
  c.control({ t: "console", id: open.id, state: "closed", reason: "viewer" });
  assert.equal(c.state.phase, "closed");
  c.close();
  assert.equal(sent.filter((m) => m.t === "console_close").length, 1);
});

test("history recalls the commands with Up and Down and gives back the line being typed", () => {
  const { c, last } = konsole();
  c.start();
  const { id } = last("console_open");
  c.control({ t: "console", id, state: "open" });
  for (const [n, cmd] of ["one", "two", "two"].entries()) {
    c.run(cmd);
    c.control({ t: "console_exit", id, seq: n + 1, code: 0, truncated: false, timeout: false, cancelled: false });
  }
  assert.deepEqual(c.state.history, ["one", "two"], "a repeated command is kept once");
  c.type("dra");
  const steps = [[-1, "two"], [-1, "one"], [-1, "one"], [1, "two"], [1, "dra"], [1, "dra"]];
  for (const [dir, want] of steps) assert.equal(c.recall(dir, "dra"), want);
});

test("refusals keep their reason and a lost connection closes the console", () => {
  const { c, last } = konsole();
  c.start();
  c.control({ t: "console", id: last("console_open").id, state: "failed", reason: "disabled" });
  assert.deepEqual([c.state.phase, c.state.reason], ["failed", "disabled"]);
  c.start();
  c.control({ t: "console", id: last("console_open").id, state: "open" });
  c.lost();
  assert.deepEqual([c.state.phase, c.state.reason], ["closed", "lost"]);
});

test("power actions follow the host's features and the input permission", () => {
  const cases = [
    [["power"], { input: true }, ["restart", "shutdown", "sleep", "lock"]],
    [["power", "power_hibernate", "power_safe_mode"], { input: true }, ["restart", "shutdown", "sleep", "hibernate", "lock", "safe_mode"]],
    [["power"], { input: false }, []],
    [["power_hibernate"], { input: true }, []],
  ];
  for (const [features, perm, want] of cases) assert.deepEqual(powerActions(features, perm), want, JSON.stringify(features));
});

test("a power action is sent once and only after its confirmation; the answers are kept per action", () => {
  const sent = [];
  const p = powerController({ sendControl: (m) => sent.push(m), changed: () => {} });
  p.caps({ features: ["power", "lock_after"] });
  p.ask("restart");
  assert.equal(p.state.actions.length, 0, "no actions before the permission is known");
  p.perm({ input: true });
  p.ask("hibernate");
  assert.equal(p.state.confirm, null, "an action the host does not offer is not asked");
  p.ask("restart");
  assert.equal(sent.length, 0);
  p.confirm(false);
  p.ask("lock");
  p.confirm(true);
  p.confirm(true);
  assert.deepEqual(sent, [{ t: "power", action: "lock" }]);
  p.control({ t: "power", action: "lock", state: "denied", reason: "timeout" });
  p.control({ t: "power", action: "reboot", state: "executing" });
  assert.deepEqual(p.state.answers, { lock: { state: "denied", reason: "timeout" } });
  p.lockAfter(true);
  assert.deepEqual(sent.at(-1), { t: "lock_after", on: true });
  p.control({ t: "lock_after", on: false });
  assert.deepEqual([p.state.lockAfter, p.state.lockAsked], [false, null], "the host's answer is what counts");
});

test("typing: one run at a time with the host's count, Stop only while it runs, refusals kept", async () => {
  const { typingController, TYPE_TEXT_MAX } = await import("../../web/assets/viewer/typing.js");
  const sent = [];
  const k = typingController({ sendControl: (m) => sent.push(m), changed: () => {} });
  assert.equal(k.typeKeys("abc"), false, "nothing before the session may control the computer");
  k.perm({ input: true });
  k.perm({ input: true });
  assert.deepEqual(sent, [{ t: "text_focus_watch", on: true }], "the focus reports are asked for once");
  assert.equal(k.typeKeys("ż".repeat(TYPE_TEXT_MAX + 1)), false);
  assert.equal(k.state.phase, "too_long");
  assert.equal(k.typeKeys("😀".repeat(TYPE_TEXT_MAX)), true, "the limit counts characters, not UTF-16 units");
  assert.equal(k.typeKeys("again"), false);
  k.control({ t: "type_keys", state: "typing", n: 2000 });
  k.stop();
  k.control({ t: "type_keys", state: "stopped", n: 120, reason: "cancelled" });
  k.stop();
  assert.deepEqual(sent.slice(1).map((m) => m.t), ["type_keys", "type_keys_stop"]);
  assert.deepEqual([k.state.phase, k.state.n, k.state.total, k.state.reason], ["stopped", 120, 2000, "cancelled"]);
  k.control({ t: "text_focus", on: true });
  k.control({ t: "host_state", state: "normal", cad: true });
  k.cad();
  assert.deepEqual(sent.at(-1), { t: "cad" });
  k.perm({ input: false });
  assert.equal(k.state.focus, false, "no typing offered to a view-only session");
});

test("the host's masked areas are read by the page's rules", async () => {
  const { readPrivacy, PRIVACY_RECTS_MAX } = await import("../../web/assets/viewer/privacy.js");
  const boxes = readPrivacy({ rects: [[0, 0, 1, 1], [0.2, -0.1, 0.1, 0.1], [0.5, 0.5, 0.1], [0.1, 0.2, 0.3, 0.4]],
    manual: [true, false, false, "yes"], tabs: [7, 8, 9, -3], groups: [1, 2], finance: [false, false, false, true] });
  assert.deepEqual(boxes, [
    { x: 0, y: 0, w: 1, h: 1, manual: true, tab: 7, group: 0, finance: false },
    { x: 0.1, y: 0.2, w: 0.3, h: 0.4, manual: false, tab: 0, group: 0, finance: true },
  ], "each keeps the entries at its own position; groups only with one entry per rectangle");
  const many = readPrivacy({ rects: Array.from({ length: 70 }, () => [0, 0, 0.1, 0.1]), tabs: [] });
  assert.equal(many.length, PRIVACY_RECTS_MAX);
  assert.deepEqual(readPrivacy({}), []);
});

test("fitting the resolution: offered with the host's feature and remote control, spaced out, stopped when too fast", async () => {
  const { displayController, RESIZE_DELAY_MS, RESIZE_GAP_MS } = await import("../../web/assets/viewer/display.js");
  const sent = [];
  let clock = 0;
  const timers = [];
  const d = displayController({ sendControl: (m) => sent.push(m), changed: () => {}, now: () => clock,
    setTimer: (fn, ms) => timers.push({ fn, at: clock + ms }) - 1, clearTimer: (i) => {
      if (timers[i]) timers[i].fn = null;
    } });
  // Runs the due timers up to `to` ms.
  const run = (to) => {
    for (;;) {
      const next = timers.filter((x) => x.fn && x.at <= to).sort((a, b) => a.at - b.at)[0];
      if (!next) break;
      clock = next.at;
      const fn = next.fn;
      next.fn = null;
      fn();
    }
    clock = to;
  };
  d.caps({ features: ["displays", "resize"] });
  d.caps({ features: ["displays", "resize"] });
  assert.deepEqual(sent, [{ t: "displays" }], "the screen list is asked for once");
  d.fit(true);
  assert.equal(d.state.fit, false, "not offered before remote control is known");
  d.perm({ input: true });
  d.size(1600.4, 900);
  d.fit(true);
  run(RESIZE_DELAY_MS - 1);
  assert.equal(sent.length, 1, "not before a second");
  run(RESIZE_DELAY_MS);
  assert.deepEqual(sent.at(-1), { t: "resize_request", w: 1600, h: 900 });
  d.size(1280, 720);
  run(RESIZE_DELAY_MS + RESIZE_GAP_MS - 1);
  assert.equal(sent.length, 2, "four seconds after the last request at the earliest");
  d.size(1281, 720);
  run(RESIZE_DELAY_MS + RESIZE_GAP_MS);
  assert.deepEqual(sent.at(-1), { t: "resize_request", w: 1281, h: 720 }, "the newest size once the gap is over");
  d.size(1281, 720);
  run(30000);
  assert.equal(sent.length, 3, "an unchanged size is not asked again");
  d.control({ t: "resize", w: 1281, h: 720, original_w: 1920, original_h: 1080, changed: true });
  assert.equal(d.state.notice.original_w, 1920);
  // Switched off and on again and again: more than four requests in ten seconds end the fitting for the session.
  for (let i = 0; i < 4; i++) {
    d.fit(false);
    d.fit(true);
  }
  assert.equal(d.state.stopped, false);
  d.fit(false);
  assert.equal(d.state.stopped, true);
  assert.deepEqual(sent.at(-1), { t: "resize_request", restore: true });
  d.fit(true);
  assert.equal(d.state.fit, false);
});

test("a recovery key is asked only where the host offers it, with one request at a time and its own answers", async () => {
  const { bitlockerController } = await import("../../web/assets/viewer/bitlocker.js");
  const sent = [];
  const b = bitlockerController({ sendControl: (m) => sent.push(m), changed: () => {} });
  b.caps({ features: [], modules: ["processes"] });
  assert.equal(b.ask(), false, "not offered without the host's key reader");
  b.caps({ features: [], modules: ["zerlot"] });
  b.setDrive("cc");
  assert.equal(b.ask(), false);
  assert.equal(b.state.req.state, "bad_args");
  b.setDrive(" d: ");
  b.ask();
  const { id } = sent.at(-1);
  assert.deepEqual(sent.at(-1), { t: "bitlocker_key", id, drive: "D:" });
  assert.equal(b.ask(), false, "one request at a time");
  b.control({ t: "bitlocker_key_value", id: id + 1, drive: "D:", keys: [{ id: "x", key: "y" }] });
  b.control({ t: "bitlocker_key_state", id, drive: "D:", state: "shown" });
  b.cancel();
  assert.deepEqual(sent.at(-1), { t: "module_cancel", id });
  b.control({ t: "bitlocker_key_value", id, drive: "D:", keys: [{ id: "{AB-12}", key: "111111-222222" }, { id: 3 }] });
  b.control({ t: "bitlocker_key_state", id, drive: "D:", state: "done_backed_up", backed_up: true });
  assert.deepEqual(b.state.req.keys, [{ id: "{AB-12}", key: "111111-222222" }]);
  assert.equal(b.state.req.backedUp, true);
  assert.equal(b.ask(), true, "a finished request makes way for the next");
});

test("a received recovery key is saved to a named text file, and each outcome is kept", async () => {
  const { bitlockerController, recoveryKeyFile } = await import("../../web/assets/viewer/bitlocker.js");
  assert.deepEqual(recoveryKeyFile("D:", { id: "{AB-12}", key: "111111-222222" }),
    { name: "recovery-key-D-_AB-12_.txt", content: "D:\r\n{AB-12}\r\n111111-222222\r\n" });
  assert.equal(recoveryKeyFile("?", { id: "../x", key: "k" }).name, "recovery-key-X-___x.txt", "no path in the name");
  const sent = [];
  const answers = [true, false, Promise.reject("disk full")];
  const b = bitlockerController({
    sendControl: (m) => sent.push(m), changed: () => {},
    invoke: async (name, args) => {
      sent.push({ name, args });
      return answers.shift();
    },
  });
  b.caps({ features: [], modules: ["zerlot"] });
  b.ask();
  const { id } = sent.at(-1);
  await b.save(0);
  assert.equal(sent.length, 1, "nothing to save before a key came");
  b.control({ t: "bitlocker_key_value", id, drive: "C:", keys: [{ id: "K1", key: "1-2" }, { id: "K2", key: "3-4" }] });
  await b.save(1);
  assert.deepEqual(sent.at(-1), { name: "recovery_key_save", args: { name: "recovery-key-C-K2.txt", content: "C:\r\nK2\r\n3-4\r\n" } });
  assert.deepEqual(b.state.req.saved, { i: 1, ok: true });
  await b.save(0);
  assert.deepEqual(b.state.req.saved, { i: 0, cancelled: true });
  await b.save(0);
  assert.deepEqual(b.state.req.saved, { i: 0, error: "disk full" });
});

test("a console window at the computer is asked only where the host offers it, and its answer is kept", () => {
  const sent = [];
  const c = consoleController({ sendControl: (m) => sent.push(m), changed: () => {} });
  c.perm({ input: true });
  c.caps({ features: ["console"], console_shells: ["bash"] });
  c.openWindow();
  assert.equal(sent.length, 0);
  c.caps({ features: ["console", "console_window"], console_shells: ["bash"] });
  c.openWindow();
  c.openWindow();
  assert.deepEqual(sent, [{ t: "console_window", shell: "bash" }], "one request while it is asked");
  c.control({ t: "console_window", state: "closed" });
  assert.equal(c.state.window.state, "asking", "only opened or failed are answers");
  c.control({ t: "console_window", state: "failed", reason: "uac_denied" });
  assert.deepEqual(c.state.window, { state: "failed", reason: "uac_denied" });
});
