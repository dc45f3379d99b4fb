import { test } from "node:test";
import assert from "node:assert/strict";
import { translator } from "../../web/assets/lib/i18n.js";
import { entryLines, historyPage, historyRows, pastReport, recordingPaths } from "../../web/assets/main/history.js";
import { fullscreenKeys, journalKey, sessionTraces, THUMB_EVERY_MS, THUMB_FIRST_MS } from "../../web/assets/viewer/traces.js";

test("rows name the peer by role and pages stay inside the list", () => {
  const rows = historyRows([
    { file: "h-2-a.jsonl", role: "host", peer_name: "Jan", peer_id: "111222333", started: 2000, duration_s: 61, complete: true },
    { file: "v-1-b.jsonl", role: "viewer", target: "444555666", started: 1000, duration_s: 5 },
    { role: "host" },
  ]);
  assert.deepEqual(rows.map((r) => [r.who, r.peerId, r.viewer, r.complete]),
    [["Jan", "111222333", false, true], ["444555666", "444555666", true, false]]);
  const many = Array.from({ length: 23 }, (_, i) => ({ file: `f${i}` }));
  const cases = [[0, 10, false, true], [2, 3, true, false], [9, 3, true, false], [-1, 10, false, true]];
  for (const [page, count, newer, older] of cases) {
    const v = historyPage(many, page, 10);
    assert.deepEqual([v.rows.length, v.newer, v.older, v.pages], [count, newer, older, 3], `page ${page}`);
  }
  assert.deepEqual(historyPage([], 0), { rows: [], page: 0, pages: 1, newer: false, older: false });
});

test("a journal: the head is no entry, recordings are listed once, the report takes the last texts", () => {
  const entries = [
    { k: "journal", role: "viewer", target: "444555666", t: 1000 },
    { k: "start", t: 1000 },
    { k: "recording", t: 2000, files: ["/v/a.mp4", 7, "/v/b.mp4"] },
    { k: "recording", t: 3000, files: ["/v/a.mp4"] },
    { k: "report", t: 3500, problem: "stary" },
    { k: "report", t: 4000, problem: "Drukarka", note: "<b>ok</b>" },
    { k: "end", t: 5000, reason: "user" },
  ];
  assert.deepEqual(recordingPaths(entries), ["/v/a.mp4", "/v/b.mp4"]);
  const lines = entryLines(entries, translator("en"));
  assert.equal(lines.length, 6);
  assert.deepEqual(lines.at(-1), { t: 5000, kind: "End", text: "The session ended." });
  const [row] = historyRows([{ file: "v-1-b.jsonl", role: "viewer", target: "444555666", started: 1000, duration_s: 4 }]);
  const doc = pastReport(row, entries, translator("pl"));
  assert.deepEqual([doc.problem, doc.note, doc.client.id, doc.session.started_at, doc.session.ended_at], ["Drukarka", "<b>ok</b>", "444 555 666", 1, 5]);
});

test("the recordings this computer kept of a session follow the journal's, each path once", () => {
  const journal = [{ k: "recording", t: 2000, files: ["/v/a.mp4"] }];
  const cases = [
    [journal, ["/old/h.mp4", "/old/h-2.mp4"], ["/v/a.mp4", "/old/h.mp4", "/old/h-2.mp4"]],
    [[], ["/old/h.mp4", "", 5, "/old/h.mp4"], ["/old/h.mp4"]],
    [journal, ["/v/a.mp4"], ["/v/a.mp4"]],
    [journal, null, ["/v/a.mp4"]],
    [null, { files: ["/x.mp4"] }, []],
  ];
  for (const [entries, kept, out] of cases) assert.deepEqual(recordingPaths(entries, kept), out, JSON.stringify(kept));
});

test("the viewer's traces: journal in order, pictures at 3 s then every 15 s, none when off or after the end", async () => {
  const calls = [];
  const timers = [];
  let stored = null;
  const traces = sessionTraces({
    invoke: async (name, args) => { calls.push([name, args]); },
    target: "444555666",
    grab: async () => new Uint8Array([0xff, 0xd8, 1]),
    storage: { getItem: () => stored },
    setTimer: (fn, ms) => { timers.push({ fn, ms }); return timers.length; },
    clearTimer: (id) => { timers[id - 1].cleared = true; },
    now: () => 1000,
  });
  traces.live("sess-1", { target_name: "Dom" });
  traces.live("sess-1", {});
  assert.deepEqual(timers.map((x) => x.ms), [THUMB_FIRST_MS]);
  await timers[0].fn();
  assert.deepEqual(timers.map((x) => x.ms), [THUMB_FIRST_MS, THUMB_EVERY_MS]);
  stored = "off";
  await timers[1].fn();
  traces.recorded(["/v/a.mp4", ""]);
  await traces.end("user");
  assert.equal(timers[2].cleared, true);
  await timers[2].fn();
  const thumbs = calls.filter(([n]) => n === "thumb_save");
  assert.deepEqual(thumbs, [["thumb_save", { target: "444555666", jpeg: [255, 216, 1] }]]);
  const journal = calls.filter(([n]) => n === "journal_append").map(([, a]) => a);
  assert.deepEqual(journal.map((a) => a.entries[0].k), ["start", "recording", "end"]);
  assert.deepEqual(journal[0], { session: "sess-1", started: 1000, head: { target: "444555666", target_name: "Dom" }, entries: [{ k: "start", t: 1000 }] });
  assert.deepEqual(journal[1].entries[0].files, ["/v/a.mp4"]);
  assert.deepEqual(journalKey("", "x", -5), { session: "x", started: 0 });
});

test("fullscreen takes the desktop's shortcuts for the remote side only while it lasts", async () => {
  const calls = [];
  const listeners = {};
  const doc = { fullscreenElement: null, addEventListener: (type, fn) => { listeners[type] = fn; } };
  fullscreenKeys(async (name, args) => { calls.push(args ? [name, args.on] : [name]); return null; }, doc);
  doc.fullscreenElement = {};
  await listeners.fullscreenchange();
  await listeners.fullscreenchange();
  doc.fullscreenElement = null;
  await listeners.fullscreenchange();
  assert.deepEqual(calls, [["capture_keys", true], ["cursor_screen"], ["capture_keys", false]]);
});
