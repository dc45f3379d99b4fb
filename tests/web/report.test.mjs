import { test } from "node:test";
import assert from "node:assert/strict";
import { translator } from "../../web/assets/lib/i18n.js";
import { errorText } from "../../web/assets/lib/errors.js";
import { journalFacts, journalSections, transferFiles } from "../../web/assets/lib/journal_report.js";
import { historyRows, pastReport } from "../../web/assets/main/history.js";
import { reportCommand, reportDocument, reportLabels } from "../../web/assets/viewer/report.js";
import { overviewWords } from "../../web/assets/viewer/tools/host.js";
import { cellWords, reportEntry, resultTable } from "../../web/assets/viewer/tools/modules.js";

const pl = translator("pl");
const en = translator("en");
const T0 = 1765000000000;
const at = (s) => T0 + s * 1000;

// A session this computer hosted, as its journal file holds it (the reader has put the terms' text in).
const HOST_JOURNAL = [
  { k: "journal", role: "host", session: "h1", t: at(0), v: 1, peer_id: "731604251", peer_name: "Serwis Nowak", host_name: "biuro-anna",
    perm: { input: false, clipboard: false, files: false, audio: false, recording: false } },
  { k: "consent", t: at(5), decision: "granted", access: "consent", alias: null,
    perm: { input: true, clipboard: true, files: true, files_from_host: true, audio: false, restart: false, diag: true,
      recording: true, modules: true, draw: false, files_browse: true },
    terms: { sha256: "ab".repeat(32), v: 2, text: "Zgadzam się na zdalną pomoc." } },
  { k: "connected", t: at(6), route: { relay: true, local: { type: "relay" }, remote: { type: "srflx" } } },
  { k: "control", t: at(7), on: true },
  { k: "activity", t: at(8), clicks: 4, keys: 10, scrolls: 0, chat_in: 0, chat_out: 0 },
  { k: "transfer", t: at(60), dir: "to_host", done: 0, id: 3, state: "start", total: 3000,
    files: [["raport/a.pdf", 1000], ["raport/b.pdf", 1500], ["c.txt", 500]] },
  { k: "transfer", t: at(70), dir: "to_host", done: 3000, id: 3, state: "done", total: 3000, files: [] },
  { k: "transfer", t: at(80), dir: "from_host", done: 0, id: 4, state: "start", total: 40, files: [["log.txt", 40]] },
  { k: "transfer", t: at(81), dir: "from_host", done: 40, id: 4, state: "done", total: 40, files: [] },
  { k: "transfer", t: at(90), dir: "from_host", done: 0, id: 5, state: "start", total: 9, files: [["never.bin", 9]] },
  { k: "transfer", t: at(91), dir: "from_host", done: 2, id: 5, state: "cancelled", total: 9, files: [] },
  { k: "clipboard", t: at(100), dir: "to_host", done: 12, id: 6, kind: "text", state: "done", total: 12 },
  { k: "clipboard", t: at(110), dir: "to_host", done: 12, id: 7, kind: "text", state: "done", total: 12 },
  { k: "clipboard", t: at(120), dir: "from_host", done: 900, id: 8, kind: "image", state: "done", total: 900 },
  { k: "console", t: at(130), action: "open", shell: "bash" },
  { k: "finance", t: at(140), domain: "bank.example" },
  { k: "finance", t: at(150), domain: "bank.example" },
  { k: "window", t: at(160), app: "firefox", title: "Bank" },
  { k: "end", t: at(754), reason: "viewer_gone", duration_s: 754 },
];

test("a hosted session's journal gives the report its sections, facts and files, in words", () => {
  const [row] = historyRows([{ file: "h-1765000000000-h1.jsonl", role: "host", session: "h1", peer_id: "731604251",
    peer_name: "Serwis Nowak", started: T0, duration_s: 754, complete: true }]);
  const made = new Date(T0 + 86400000);
  const doc = pastReport(row, HOST_JOURNAL, pl, made);
  const cases = [
    ["created_at is when the report was made", doc.created_at, Math.floor(made.getTime() / 1000)],
    ["the session ends when the journal says", doc.session.ended_at, Math.floor(at(754) / 1000)],
    ["the technician's device ID as contact, grouped", doc.technician.contact, "731 604 251"],
    ["the client's computer", doc.client.computer, "biuro-anna"],
    ["the last permissions, recording among them", doc.session.perm, { input: true, clipboard: true, files: true, audio: false, recording: true }],
    ["banking pages hidden", doc.session.finance_events, 2],
    ["each file of a finished transfer, none of a stopped one", doc.files, [
      { name: "raport/a.pdf", size: 1000, dir: "to_host" }, { name: "raport/b.pdf", size: 1500, dir: "to_host" },
      { name: "c.txt", size: 500, dir: "to_host" }, { name: "log.txt", size: 40, dir: "from_host" }]],
    ["the end, the route and who connected", doc.extra, [["Zakończenie", "technik się rozłączył"],
      ["Połączenie", "przez serwer pośredniczący"], ["Przedstawił się jako", "Serwis Nowak"]]],
    ["the sections by title", doc.sections.map((s) => s.title), ["Przebieg sesji", "Wymiana przez schowek", "Warunki zaakceptowane przy komputerze"]],
    ["timeline widths", doc.sections[0].widths, [1, 6]],
    ["clipboard counted by direction and kind", doc.sections[1].rows, [["do klienta", "tekst", "2"], ["od klienta", "obraz", "1"]]],
    ["clipboard widths", doc.sections[1].widths, [3, 2, 1]],
    ["the accepted terms in one column", doc.sections[2].rows, [["Zgadzam się na zdalną pomoc."]]],
    ["the page's own label for the work done", doc.labels.note, "Wykonane prace"],
    ["the company's label", doc.labels.company, "Firma"],
  ];
  for (const [what, got, want] of cases) assert.deepEqual(got, want, what);
  const events = doc.sections[0].rows.map((r) => r[1]);
  assert.deepEqual(events, ["Osoba przy komputerze zgodziła się na połączenie", "Połączenie przez serwer pośredniczący",
    "Sterowanie włączone", "Przesyłanie 3 plików do klienta", "Pliki przesłane do klienta", "Przesyłanie 1 pliku od klienta",
    "Pliki przesłane od klienta", "Przesyłanie 1 pliku od klienta", "Przesyłanie plików od klienta przerwane",
    "Schowek przekazany do klienta", "Schowek przekazany do klienta", "Schowek przekazany od klienta", "Otwarto konsolę",
    "Zasłonięto stronę bankową", "Zasłonięto stronę bankową", "Koniec sesji"]);
  for (const [time] of doc.sections[0].rows) assert.match(time, /^\d\d:\d\d$/);
  // Nothing of the journal's codes or JSON reaches the report's words.
  const words = JSON.stringify([doc.extra, doc.sections]);
  for (const code of ["viewer_gone", "from_host", "to_host", "relay\"", "{\\\"", "true", "false"]) assert.equal(words.includes(code), false, code);

  // The same in English, and a journal with no end says it is incomplete.
  const cut = pastReport(row, HOST_JOURNAL.filter((e) => e.k !== "end"), en, made);
  assert.deepEqual(cut.extra[0], ["Ending", "the session journal is incomplete"]);
  assert.equal(cut.sections[0].title, "Session timeline");
  assert.deepEqual(cut.sections[1].rows[0], ["to the client", "text", "2"]);
  assert.equal(cut.labels.note, "Work done");
});

test("the live report: several files of one transfer, the console's commands and the words of failures", () => {
  const sent = { kind: "up", name: "3", total: 30, files: [{ path: "a.txt", size: 10 }, { path: "d/b.txt", size: 20 }] };
  assert.deepEqual(transferFiles(sent), [{ name: "a.txt", size: 10, dir: "to_host" }, { name: "d/b.txt", size: 20, dir: "to_host" }]);
  assert.deepEqual(transferFiles({ kind: "down", name: "x.log", total: 7 }), [{ name: "x.log", size: 7, dir: "from_host" }]);

  const runs = [
    [{ cmd: "ls -la", at: T0, code: 0 }, pl, { cmd: "ls -la", result: "kod wyjścia 0", at: T0 / 1000 }],
    [{ cmd: "sleep 99", at: T0, cancelled: true, elevated: true }, pl, { cmd: "sleep 99", result: "przerwane, jako administrator", at: T0 / 1000 }],
    [{ cmd: "x".repeat(301), at: 0, timeout: true }, en, { cmd: "x".repeat(300) + "…", result: "timed out", at: 0 }],
    [{ cmd: "top", at: T0 }, en, { cmd: "top", result: "no result", at: T0 / 1000 }],
  ];
  for (const [run, t, want] of runs) assert.deepEqual(reportCommand(t, run), want, run.cmd.slice(0, 10));
  const doc = reportDocument({ now: new Date(T0), commands: runs.map(([r, t]) => reportCommand(t, r)), contact: " tel. 600 100 200 " });
  assert.equal(doc.commands.length, 4);
  assert.equal(doc.technician.contact, "tel. 600 100 200");
  assert.equal(doc.session.viewer, "tel. 600 100 200");
  // A language without its own wording leaves the renderer's built-in labels.
  assert.deepEqual(reportLabels(translator("de")), {});

  const failures = [
    ["bad_report", "Danych raportu nie da się odczytać.", "The report's data cannot be read."],
    ["pdf", "Nie udało się utworzyć pliku PDF raportu.", "The report's PDF file could not be made."],
    ["image", "Logo albo zrzut ekranu w raporcie nie jest obrazem PNG ani JPEG.", "The logo or a screenshot in the report is not a PNG or JPEG picture."],
    ["not png", "Obraz nie jest plikiem PNG.", "The picture is not a PNG file."],
    ["err.save_no_space", "Na dysku zabrakło miejsca.", "The disk ran out of space."],
    ["err.save_read_only", "Ten dysk lub folder jest tylko do odczytu.", "This disk or folder is read-only."],
    ["err.save_no_folder", "Wybrany folder nie istnieje.", "The chosen folder does not exist."],
  ];
  for (const [code, inPl, inEn] of failures) {
    assert.deepEqual(errorText(pl, code), { text: inPl, detail: null }, code);
    assert.deepEqual(errorText(en, code), { text: inEn, detail: null }, code);
  }
});

test("the tools' results read as a person writes them: units, yes and no, the heaviest processes and the rest", () => {
  const values = [
    ["bytes", 25273028608, "23,5 GB", "23.5 GB"],
    ["bytes", 317845504, "303 MB", "303 MB"],
    ["mhz", 2596, "2,6 GHz", "2.6 GHz"],
    ["mhz", 800, "800 MHz", "800 MHz"],
    ["pct", 80.3, "80,3 %", "80.3 %"],
    ["secs", 1316, "21 min 56 s", "21 min 56 s"],
    ["secs", 3 * 86400 + 5 * 3600 + 7, "3 dni 5 godz.", "3 days 5 h"],
    ["secs", 3700, "1 godz. 1 min", "1 h 1 min"],
    ["celsius", 48, "48 °C", "48 °C"],
  ];
  for (const [kind, v, inPl, inEn] of values) {
    assert.equal(overviewWords(pl, kind, v), inPl, `${kind} ${v}`);
    assert.equal(overviewWords(en, kind, v), inEn, `${kind} ${v}`);
  }
  assert.equal(cellWords(pl, "bool", true), "tak");
  assert.equal(cellWords(en, "bool", false), "no");
  assert.equal(pl("viewer.tools.ov.usage"), "Obciążenie procesora");

  const items = Array.from({ length: 40 }, (_, i) => ({ name: `p${i}`, pid: 100 + i, cpu: i / 2, mem: (i + 1) * 1048576, path: `/usr/bin/p${i}` }));
  const report = { items, count: 57, verdict: "ok" };
  const entry = reportEntry(pl, resultTable("processes", report), report);
  assert.equal(entry.rows.length, 11);
  assert.deepEqual(entry.rows[0], ["p39", "139", "19,5 %", "40 MB", "/usr/bin/p39"]);
  assert.deepEqual(entry.rows.at(-1), ["i jeszcze 47 pozycji", "", "", "", ""]);
  assert.deepEqual(entry.widths, [2, 1, 1, 1, 4]);
  const startup = { items: [{ name: "sync", command: "/usr/bin/sync", location: "autostart", enabled: true }], verdict: "ok" };
  assert.deepEqual(reportEntry(en, resultTable("startup", startup), startup).rows, [["sync", "/usr/bin/sync", "autostart", "yes"]]);
});
