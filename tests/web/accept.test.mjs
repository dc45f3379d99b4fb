import { test } from "node:test";
import assert from "node:assert/strict";
import {
  PERM_KEYS, SETTABLE, acceptedPerm, fullPerm, outsideInvite, presetPerm, requestWarnings, unavailablePerms,
} from "../../web/assets/accept/perm.js";
import { describeQuestion, fileRequestQuestion, transferFiles } from "../../web/assets/accept/questions.js";
import { CHAT_CUT, CHAT_KEEP, CHAT_PER_SECOND, chatLog, cutLine } from "../../web/assets/lib/chat.js";
import { sessionWatch } from "../../web/assets/accept/watch.js";
import { translator } from "../../web/assets/lib/i18n.js";

test("only a desktop that says its input is out of reach takes control off the choices", () => {
  const cases = [
    [{ session: "wayland", input: false, input_reason: "no_remote_desktop" }, [["input", "no_remote_desktop"]]],
    [{ session: "wayland", input: false, input_reason: "input_refused" }, [["input", "input_refused"]]],
    [{ session: "wayland", input: false }, [["input", "no_remote_desktop"]]],
    [{ session: "wayland", input: true, input_reason: null }, []],
    [{ session: "x11", pipewire: false, consent: false, audio: true }, []],
    [null, []],
    ["text", []],
  ];
  for (const [status, want] of cases) assert.deepEqual([...unavailablePerms(status)], want, JSON.stringify(status));
});

test("the consent window sends all eleven flags in their order", () => {
  assert.equal(JSON.stringify(fullPerm({ draw: true, input: 1 })),
    '{"input":true,"clipboard":false,"files":false,"files_from_host":false,"audio":false,"restart":false,' +
    '"diag":false,"recording":false,"modules":false,"draw":true,"files_browse":false}');
  assert.deepEqual(Object.keys(fullPerm(null)), PERM_KEYS);
  assert.equal(SETTABLE.includes("diag"), false);
  assert.equal(SETTABLE.length, 10);
});

test("the preset, and an invitation's input and clipboard facts", () => {
  const on = (p) => PERM_KEYS.filter((k) => p[k]);
  assert.deepEqual(on(presetPerm({})), ["input", "clipboard", "files", "diag", "draw"]);
  assert.deepEqual(on(presetPerm({ via_invite: { input: false, clipboard: false, note: "" } })), ["files", "diag", "draw"]);
  assert.deepEqual(on(presetPerm({ via_invite: null })), ["input", "clipboard", "files", "diag", "draw"]);
});

test("an invitation's limits: what it leaves out stays off, in the preset and in what Accept sends", () => {
  const on = (p) => PERM_KEYS.filter((k) => p[k]);
  const allows = (...keys) => Object.fromEntries(PERM_KEYS.map((k) => [k, keys.includes(k)]));
  const every = Object.fromEntries(PERM_KEYS.map((k) => [k, true]));
  // The request, the flags left out, the preset's flags, what Accept sends when everything was ticked.
  const cases = [
    [{}, [], ["input", "clipboard", "files", "diag", "draw"], PERM_KEYS],
    [{ via_invite: null }, [], ["input", "clipboard", "files", "diag", "draw"], PERM_KEYS],
    // Without the host's set nothing is known to be left out.
    [{ via_invite: { input: false, clipboard: true, note: "" } }, [], ["clipboard", "files", "diag", "draw"],
      PERM_KEYS],
    [{ via_invite: { input: true, clipboard: false, allows: allows("input", "audio", "recording", "draw") } },
      ["clipboard", "files", "files_from_host", "restart", "diag", "modules", "files_browse"], ["input", "draw"],
      ["input", "audio", "recording", "draw"]],
    [{ via_invite: { input: false, clipboard: false, allows: allows() } }, PERM_KEYS, [], []],
    // A flag that is not plainly true counts as left out.
    [{ via_invite: { input: true, clipboard: true, allows: { input: 1, clipboard: "true", files: true } } },
      PERM_KEYS.filter((k) => k !== "files"), ["files"], ["files"]],
  ];
  for (const [info, left, preset, sent] of cases) {
    const why = JSON.stringify(info);
    assert.deepEqual([...outsideInvite(info)].sort(), [...left].sort(), why);
    assert.deepEqual(on(presetPerm(info)), preset, why);
    const accepted = acceptedPerm(every, info);
    assert.deepEqual(Object.keys(accepted), PERM_KEYS, why);
    assert.deepEqual(on(accepted), sent, why);
  }
});

test("warnings follow the facts", () => {
  const cases = [
    [{}, []],
    [{ alias_changed_recently: true }, ["acc.warn_alias"]],
    [{ net: { country: "DE", unusual_country: true, proxy: false, hosting: false } }, ["acc.warn_country"]],
    [{ net: { country: "PL", unusual_country: false, proxy: false, hosting: true } }, ["acc.warn_proxy"]],
    [{ tech: { account: true, verified: false, other_country: true, country: "UA" } }, ["acc.warn_country", "acc.warn_unverified"]],
    [{ tech: { account: true, verified: true, other_country: false } }, []],
    [{ tech: { account: false, verified: false } }, []],
  ];
  for (const [info, keys] of cases) assert.deepEqual(requestWarnings(info).map((w) => w.key), keys, JSON.stringify(info));
  assert.equal(requestWarnings({ tech: { account: true, verified: true, other_country: true, country: "UA" } })[0].country, "UA");
});

test("every question the host asks is put in words from its arguments, pl and en", () => {
  const en = translator("en");
  const pl = translator("pl");
  const say = (t, d) => t(d.key, d.params);
  // kind, arguments, the English sentence, the listed items.
  const cases = [
    ["files_browse", {}, "The caller wants to browse the files and folders on this computer.", []],
    ["files_write", { path: "/home/ola/Dokumenty" }, "The caller wants to save files in the folder /home/ola/Dokumenty. " +
      "If you allow it, they may save files and create folders on this computer until the session ends.", []],
    ["files_rename", { path: ["/home/ola/a.txt", "/home/ola/b.txt"] }, "The caller wants to rename /home/ola/a.txt to /home/ola/b.txt.", []],
    ["files_delete", { path: ["/home/ola/x.doc"] }, "The caller wants to delete 1 item from this computer:", ["/home/ola/x.doc"]],
    ["files_delete", { path: ["/a", "/b", "/c"] }, "The caller wants to delete 3 items from this computer:", ["/a", "/b", "/c"]],
    ["console", { shell: "bash" }, "The caller wants to open a command console (bash) as a normal user, without administrator rights.", []],
    ["console_admin", { shell: "sh" }, "The caller wants to open a command console (sh) as administrator. Commands in it can change the whole system.", []],
    ["power_restart", {}, "The caller wants to restart this computer.", []],
    ["power_shutdown", {}, "The caller wants to shut down this computer.", []],
    ["power_safe_mode", {}, "The caller wants to restart this computer in safe mode.", []],
    ["camera", {}, "The caller wants to see the picture from this computer's camera.", []],
    ["voice_mic", {}, "The caller wants to hear this computer's microphone: they will hear everything said near it until you mute the microphone.", []],
    ["privacy_mode", {}, "The caller wants to turn on privacy mode: this computer's screen goes dark, so you will not see what they do.", []],
    ["tool:halvik", { tool: "halvik", name: "Halvik", publisher: "Halvik Labs" }, "The caller wants to run the program Halvik (Halvik Labs) on this computer.", []],
    ["processes", {}, "The caller wants to see the list of running programs (processes).", []],
    ["processes", { action: "kill", pid: 4242, name: "firefox" }, "The caller wants to end the process firefox (PID 4242). Unsaved work in it will be lost.", []],
    ["services", { action: "stop", name: "cups.service", display: "CUPS Scheduler" }, "The caller wants to stop the service CUPS Scheduler (cups.service).", []],
    ["services", { action: "startup", name: "sshd.service", startup: "disabled" }, "The caller wants to disable the service sshd.service, so that it no longer starts.", []],
    ["services", { action: "startup", name: "cups.service", startup: "auto" }, "The caller wants the service cups.service to start automatically with the system.", []],
    ["programs", { action: "uninstall", name: "GIMP" }, "The caller wants to uninstall the program GIMP.", []],
    ["events", { log: "Security" }, "The caller wants to read this computer's security log (sign-ins and account changes).", []],
    ["events", { log: "journal", hours: 24 }, "The caller wants to read this computer's system log.", []],
    ["startup", { action: "" }, "The caller wants to see the programs that start with the system.", []],
    ["devices", { action: "dev_disable", id: "pci-0000:00:1f.3", name: "Audio Controller" }, "The caller wants to disable the device Audio Controller.", []],
    ["travok", { path: "~/Zdjęcia", show_names: true }, "The caller wants to check the files in the folder ~/Zdjęcia for damage and see their names.", []],
    ["travok", { path: "/home/ola/Foto", action: "quarantine", files: [{ path: "a.jpg" }, { path: "b/c.png" }] },
      "The caller wants to move 2 files from the folder /home/ola/Foto to quarantine:", ["a.jpg", "b/c.png"]],
    // The places listed are the host's, not a path made of the caller's folder text.
    ["travok", { path: "~/Foto/", action: "restore", files: [{ path: "b/c.png" }], destinations: ["/home/ola/Foto/b/c.png"] },
      "The caller wants to restore 1 file from the quarantine of ~/Foto/. It goes back to:", ["/home/ola/Foto/b/c.png"]],
    // The caller's own description is listed as it was typed, trimmed.
    ["fenwax", { symptom: "slow", description: "  Od rana wszystko się tnie  ", days: 7 },
      "The caller wants to look for the reason why this computer is slow. The check only reads how busy the processor " +
      "and memory are and which programs use them most; it changes nothing.", ["Od rana wszystko się tnie"]],
    ["fenwax", { symptom: "internet", description: 12 },
      "The caller wants to look for the reason why the internet does not work on this computer. The check only reads how " +
      "busy the processor and memory are and which programs use them most; it changes nothing.", []],
  ];
  for (const [kind, args, text, items] of cases) {
    const d = describeQuestion(kind, args);
    assert.ok(d, kind);
    assert.equal(say(en, d), text, kind);
    assert.deepEqual(d.items, items, kind);
    // The Polish table has the sentence too, with the same facts in it.
    const plText = say(pl, d);
    assert.notEqual(plText, text, `${kind} in Polish`);
    for (const v of Object.values(d.params)) assert.ok(plText.includes(String(v)), `${kind}: ${v} in "${plText}"`);
  }
  assert.equal(say(pl, describeQuestion("files_delete", { path: ["/a", "/b"] })), "Łączący chce usunąć z tego komputera 2 pozycje:");
  assert.equal(say(pl, describeQuestion("console_admin", { shell: "bash" })),
    "Łączący chce otworzyć konsolę poleceń (bash) jako administrator. Polecenia w niej mogą zmienić cały system.");
});

test("a question the window cannot put in words has no words, so only its refusal is offered", () => {
  const cases = [
    ["ping", {}],
    ["updates", {}],
    ["power_reboot_firmware", {}],
    ["processes", { action: "suspend", pid: 1, name: "x" }],
    ["processes", { action: "kill", name: "x" }],
    ["processes", { action: "kill", pid: -1, name: "x" }],
    ["services", { action: "startup", name: "x", startup: "sometimes" }],
    ["services", { action: "stop", name: 7 }],
    ["events", { action: "clear" }],
    ["files_write", {}],
    ["files_rename", { path: ["/only-one"] }],
    ["files_delete", { path: [] }],
    ["files_delete", { path: ["/a", { evil: 1 }] }],
    ["console", { shell: "" }],
    ["travok", { action: "restore", path: "/x", files: ["not-an-object"] }],
    ["travok", { action: "restore", path: "/x", files: [{ path: "a" }] }],
    ["travok", { action: "restore", path: "/x", files: [{ path: "a" }, { path: "b" }], destinations: ["/x/a"] }],
    ["travok", { action: "restore", path: "/x", files: [{ path: "a" }], destinations: [7] }],
    ["travok", { action: null, path: "/x", files: [{ path: "a" }] }],
    ["travok", {}],
    ["tool:x", {}],
    ["fenwax", {}],
    ["fenwax", { symptom: "Slow" }],
    ["fenwax", { symptom: 3 }],
    [undefined, {}],
  ];
  for (const [kind, args] of cases) assert.equal(describeQuestion(kind, args), null, `${kind} ${JSON.stringify(args)}`);
  // Arguments of the wrong shape are no arguments.
  assert.equal(describeQuestion("files_write", null), null);
  assert.equal(describeQuestion("files_browse", ["x"]).key, "q.files_browse");
});

test("a copy from this computer names its files", () => {
  const en = translator("en");
  const d = fileRequestQuestion({ files: [["/home/ola/raport.pdf", 1200], ["/home/ola/b.txt", 3]] });
  assert.equal(en(d.key, d.params), "The caller wants to copy 2 files from this computer:");
  assert.deepEqual(d.items, ["/home/ola/raport.pdf", "/home/ola/b.txt"]);
  assert.equal(fileRequestQuestion({ files: [] }).key, "q.file_request_unnamed");
  assert.deepEqual(transferFiles(["a.txt", { name: "b" }, [7], null]), ["a.txt", "b", "?", "?"]);
});

test("the chat log keeps the last 500 lines", () => {
  const log = chatLog();
  for (let i = 0; i < 520; i += 1) log.peer(`line ${i}`, i * 100);
  assert.equal(log.lines.length, CHAT_KEEP);
  assert.equal(log.lines[0].text, "line 20");
  log.own("mine", 60000);
  assert.equal(log.lines.length, CHAT_KEEP);
  // Each line keeps when it was sent or came, for the sender's line above it.
  assert.deepEqual(log.lines.at(-1), { own: true, at: 60000, text: "mine", cut: 0 });
  assert.equal(log.lines[0].at, 2100);
});

test("a line is cut at 4,000 characters, counted as characters, with how many were left out", () => {
  assert.deepEqual(cutLine("x".repeat(CHAT_CUT)), { text: "x".repeat(CHAT_CUT), cut: 0 });
  assert.deepEqual(cutLine("x".repeat(CHAT_CUT + 5)), { text: "x".repeat(CHAT_CUT), cut: 5 });
  // Characters outside the basic plane are not split in half.
  const wide = "😀".repeat(CHAT_CUT + 1);
  assert.deepEqual(cutLine(wide), { text: "😀".repeat(CHAT_CUT), cut: 1 });
  assert.deepEqual(cutLine("😀".repeat(CHAT_CUT)).cut, 0);
  assert.deepEqual(cutLine(undefined), { text: "", cut: 0 });
  const log = chatLog();
  log.peer("y".repeat(10000), 0);
  assert.equal(log.lines[0].text.length, CHAT_CUT);
  assert.equal(log.lines[0].cut, 6000);
  // A line that was typed here goes out whole; only what the log shows is cut.
  const typed = "z".repeat(300);
  log.own(typed, 5);
  assert.deepEqual(log.lines.at(-1), { own: true, at: 5, text: typed, cut: 0 });
});

test("more than 20 viewer lines in a second are dropped with one notice for the flood", () => {
  const log = chatLog();
  const changed = [];
  // 100 lines a second for three seconds.
  for (let i = 0; i < 300; i += 1) changed.push(log.peer(`m${i}`, i * 10));
  const notices = log.lines.filter((l) => l.notice);
  assert.equal(notices.length, 1);
  assert.deepEqual(log.lines.slice(0, CHAT_PER_SECOND).map((l) => l.text), Array.from({ length: 20 }, (_, i) => `m${i}`));
  assert.equal(log.lines[CHAT_PER_SECOND].notice, "flood");
  // Each second lets its 20 through; nothing else of the flood is shown, and a dropped line changes nothing.
  assert.equal(log.lines.filter((l) => !l.notice).length, 60);
  assert.equal(changed.filter((c) => c).length, 61);
  // After a quiet second the lines come through again, and a new flood gets its own notice.
  assert.equal(log.peer("after", 5000), true);
  for (let i = 0; i < 25; i += 1) log.peer(`f${i}`, 6000 + i);
  assert.equal(log.lines.filter((l) => l.notice).length, 2);
  // Exactly 20 in a second is no flood.
  const calm = chatLog();
  for (let i = 0; i < 40; i += 1) calm.peer(`c${i}`, i * 50);
  assert.equal(calm.lines.filter((l) => l.notice).length, 0);
  assert.equal(calm.lines.length, 40);
});

test("the watch reports a change of steering and of the session epoch, not the first reading or a failed one", async () => {
  const answers = [];
  const watch = sessionWatch(async (cmd) => {
    const next = answers.shift();
    const v = next[cmd];
    if (v instanceof Error) throw v;
    return v;
  });
  const steps = [
    [{ remote_input_active: false, session_epoch: 3 }, { steered: false, epoch: false }, false],
    [{ remote_input_active: true, session_epoch: 3 }, { steered: true, epoch: false }, true],
    [{ remote_input_active: true, session_epoch: 4 }, { steered: false, epoch: true }, true],
    // A failed reading: not steered, the epoch kept.
    [{ remote_input_active: new Error("x"), session_epoch: new Error("x") }, { steered: true, epoch: false }, false],
    [{ remote_input_active: "yes", session_epoch: 4 }, { steered: false, epoch: false }, false],
    [{ remote_input_active: false, session_epoch: 9 }, { steered: false, epoch: true }, false],
  ];
  for (const [answer, changed, steered] of steps) {
    // Both commands of one reading take their values from the same step.
    answers.push(answer, answer);
    assert.deepEqual(await watch.poll(), changed, JSON.stringify(answer));
    assert.equal(watch.steered, steered);
  }
});

test("a reading of the session that a later one overtook is dropped", async () => {
  const watch = sessionWatch(async () => null);
  let answerFirst;
  const first = watch.session(() => new Promise((r) => { answerFirst = r; }));
  assert.deepEqual(await watch.session(async () => ({ active: true })), { active: true });
  answerFirst({ active: false });
  assert.equal(await first, undefined);
  // Readings that come back in order all count.
  assert.deepEqual(await watch.session(async () => ({ active: false })), { active: false });
});

test("a consent button acts only once it has stayed in place for a second after it appeared or moved", async () => {
  const { onSettledClick, SETTLE_MS } = await import("../../web/assets/lib/settle.js");
  let clock = 0;
  const frames = [];
  const rect = { left: 10, top: 100, width: 80, height: 30 };
  const classes = new Set();
  const listeners = [];
  const button = {
    isConnected: true,
    getBoundingClientRect: () => ({ ...rect }),
    classList: { toggle: (c, on) => (on ? classes.add(c) : classes.delete(c)) },
    addEventListener: (type, fn) => listeners.push(fn),
  };
  const acted = [];
  onSettledClick(button, () => acted.push(clock), { now: () => clock, frame: (f) => frames.push(f), later: () => {} });
  const click = () => listeners.forEach((fn) => fn({ preventDefault() {} }));
  const animate = (to) => {
    clock = to;
    frames.splice(0).forEach((f) => f());
  };
  click();
  assert.deepEqual(acted, [], "at once after it appeared");
  assert.ok(classes.has("settling"));
  animate(SETTLE_MS - 1);
  click();
  assert.deepEqual(acted, []);
  animate(SETTLE_MS + 1);
  assert.ok(!classes.has("settling"));
  click();
  assert.deepEqual(acted, [SETTLE_MS + 1]);
  // Moved up (a question above it went): held again from the move on, also when the move is first seen at the click.
  rect.top = 40;
  clock = 1500;
  click();
  assert.deepEqual(acted, [SETTLE_MS + 1]);
  animate(2400);
  click();
  assert.deepEqual(acted, [SETTLE_MS + 1]);
  animate(2600);
  click();
  assert.deepEqual(acted, [SETTLE_MS + 1, 2600]);
  // Gone from the page: the watch ends.
  button.isConnected = false;
  animate(2700);
  assert.equal(frames.length, 0);
});
