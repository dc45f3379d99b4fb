// Every code the program can answer a page with is said in words in Polish and English: the end reasons the
// engine and the shell give a session, and the short codes the commands and the host service fail with. The
// codes are read from the sources, so a new one without words fails here.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { translator } from "../../web/assets/lib/i18n.js";
import { endReasonText, errorText } from "../../web/assets/lib/errors.js";

const root = fileURLToPath(new URL("../../", import.meta.url));
const sources = (...dirs) =>
  dirs.flatMap(function walk(dir) {
    return readdirSync(join(root, dir), { withFileTypes: true }).flatMap((e) =>
      e.isDirectory() ? walk(join(dir, e.name)) : /\.(cpp|hpp)$/.test(e.name) ? [join(root, dir, e.name)] : []);
  }).map((f) => readFileSync(f, "utf8"));
const quoted = (text) => [...text.matchAll(/"([a-z][a-z0-9_]*)"/g)].map((m) => m[1]);

// The reasons handed to the calls that end or refuse a session, and the refusals of admission.
function endReasons() {
  const found = new Set();
  const calls = /\b(?:host_end_session|host_reject|end_session|EndReason\{|SessionEnded\{|Deny\{)\(?([^;]*)/g;
  for (const text of sources("engine", "shell")) {
    for (const m of text.matchAll(calls)) quoted(m[1]).forEach((r) => found.add(r));
  }
  return found;
}

// The short codes and keys the command bodies and the host service fail with (free texts are not codes).
function failureCodes() {
  const found = new Set();
  for (const text of sources("shell", "engine/host")) {
    for (const m of text.matchAll(/(?<!log::)\b(?:fail|error|Error)\(\s*"([a-z][a-z0-9_.]*)"\s*[,)]/g)) found.add(m[1]);
  }
  return found;
}

const langs = ["pl", "en"];

test("every end reason of the sources has a sentence in both languages and none shows its code", () => {
  const reasons = endReasons();
  // The reasons the scan must find, so a change of the call shapes cannot make it find nothing.
  for (const r of ["closed", "failed", "host_ended", "viewer_ended", "scam_reported", "invite_pin", "idle", "replaced"]) {
    assert.ok(reasons.has(r), `the scan finds ${r}`);
  }
  // The signalling server's own reasons for a peer that left it.
  for (const r of ["viewer_gone", "host_gone", "self"]) reasons.add(r);
  for (const lang of langs) {
    const t = translator(lang);
    const general = t("end.other");
    for (const r of reasons) {
      if (["the_code", "code"].includes(r)) continue;
      const text = endReasonText(t, r);
      assert.notEqual(text, general, `${lang}: end.${r} has its own words`);
      assert.ok(!(r.includes("_") && text.includes(r)), `${lang}: end.${r} does not show the code`);
    }
    assert.equal(endReasonText(t, "something_new"), general);
    assert.equal(endReasonText(t, null), general);
    assert.equal(endReasonText(t, "<b>x</b>"), general);
  }
});

test("every failure code of the commands and the host service has words in both languages", () => {
  const codes = failureCodes();
  for (const c of ["session_active", "bad_cert", "no_host", "no_opener", "perm.remote_input"]) assert.ok(codes.has(c), `the scan finds ${c}`);
  for (const lang of langs) {
    const t = translator(lang);
    for (const c of codes) {
      const { text, detail } = errorText(t, c);
      if (c === "unknown" || c === "err.unknown") continue;
      assert.equal(detail, null, `${lang}: ${c} is said in words`);
      assert.notEqual(text, t("err.unknown"), `${lang}: ${c} has words of its own`);
      assert.ok(!(/[_.]/.test(c) && text.includes(c)), `${lang}: ${c} is not shown as a code`);
    }
  }
});

test("transport and HTTP failures are said in words, the opener's absence with the package to install", () => {
  const cases = [
    ["network:bad_signal_url", "err.bad_signal_url"],
    ["network:connection refused", "err.network"],
    ["status 404", "err.http_not_found"],
    ["status 503", "err.http_server"],
    ["status 403", "err.http_refused"],
    ["no_opener", "err.no_opener"],
    ["session_active", "err.session_active"],
  ];
  for (const lang of langs) {
    const t = translator(lang);
    for (const [raw, key] of cases) assert.deepEqual(errorText(t, raw), { text: t(key), detail: null }, `${lang}: ${raw}`);
    assert.match(t("err.no_opener"), /xdg-utils/);
    // A free text still shows as a detail under the general sentence.
    assert.deepEqual(errorText(t, "Disk quota exceeded"), { text: t("err.unknown"), detail: "Disk quota exceeded" });
  }
});

import { journalSentence } from "../../web/assets/lib/journal_words.js";
import { durationText } from "../../web/assets/lib/format.js";
import { transferLine } from "../../web/assets/accept/transfers.js";

// Nothing a person reads may look like a member name, an id or JSON.
const looksInternal = (text) => /[{}[\]"]|\b[a-z]+_[a-z_]+\b|\b(true|false|null)\b/.test(text);

test("durations are written with their units, never as a clock", () => {
  const cases = [
    [0, "0 s", "0 s"], [45, "45 s", "45 s"], [60, "1 min", "1 min"], [1221, "20 min 21 s", "20 min 21 s"],
    [3600, "1 godz.", "1 h"], [2714 + 3600 * 3, "3 godz. 45 min", "3 h 45 min"], [86400, "1 dzień", "1 day"],
    [86400 * 5 + 7200, "5 dni 2 godz.", "5 days 2 h"], [-3, "0 s", "0 s"], ["x", "0 s", "0 s"],
  ];
  const pl = translator("pl");
  const en = translator("en");
  for (const [secs, p, e] of cases) {
    assert.equal(durationText(pl, secs), p, `pl ${secs}`);
    assert.equal(durationText(en, secs), e, `en ${secs}`);
  }
});

test("each journal kind reads as a sentence with its details in words", () => {
  const perm = { input: true, clipboard: false, files: false, files_from_host: false, audio: false, restart: false, diag: true,
    recording: false, modules: false, draw: false, files_browse: true };
  const cases = [
    [{ k: "consent", decision: "granted", access: "attended", perm, alias: null }, "Dostęp przyznany przez osobę przy komputerze: Sterowanie myszą i klawiaturą, Odczyt danych diagnostycznych, Przeglądanie plików."],
    [{ k: "consent", decision: "granted", access: "invite", perm: { input: true } }, "Dostęp przyznany przez zaproszenie: Sterowanie myszą i klawiaturą."],
    [{ k: "consent", decision: "granted", access: "some_new_way", perm: {} }, "Dostęp przyznany: nic."],
    [{ k: "authorized", perm }, "Technik został wpuszczony. Może: Sterowanie myszą i klawiaturą, Odczyt danych diagnostycznych, Przeglądanie plików."],
    [{ k: "perm", perm: {} }, "Uprawnienia zmieniono. Technik może teraz: nic."],
    [{ k: "route", local: "host", remote: "srflx", relay: false, dtls_cipher: "ECDHE-ECDSA-AES128-GCM-SHA256" }, "Połączenie jest bezpośrednie. Jest szyfrowane."],
    [{ k: "module_result", module: "processes", state: "done", detail: null }, "Procesy: gotowe."],
    [{ k: "console_cmd", cmd: "ls -la", elevated: false, seq: 1, shell: "bash" }, "Polecenie w konsoli: ls -la"],
    [{ k: "console_exit", code: 2, seq: 1, cancelled: false, timeout: false, truncated: false }, "Polecenie zakończyło się błędem (kod wyjścia 2)."],
    [{ k: "type_keys", n: 12 }, "Technik wpisał tekst klawiszami: 12 znaków."],
    [{ k: "transfer", dir: "from_host", state: "done", files: [["/home/ola/raport.pdf", 300000]], total: 300000, via: "fm" }, "Do technika: raport.pdf (293 KB): gotowe"],
    [{ k: "transfer", op: "rename", via: "fm", path: "/home/ola/a.txt", to: "/home/ola/b.txt" }, "Technik zmienił nazwę: a.txt → b.txt"],
    [{ k: "end", reason: "host_ended", duration_s: 1221 }, "Sesja trwała 20 min 21 s. Sesję zakończyła osoba przy komputerze."],
    [{ k: "activity", clicks: 3, keys: 10, scrolls: 0, chat_in: 1, chat_out: 1 }, "Aktywność technika: kliknięcia 3, klawisze 10, przewinięcia 0, wiadomości 2."],
    [{ k: "window", app: "Firefox", title: "<b>Poczta</b>" }, "Na pierwszym planie: Firefox – <b>Poczta</b>"],
    [{ k: "connected", route: { local: "host", remote: "relay", relay: true, dtls_cipher: "x" } }, "Połączenie zostało nawiązane przez serwer pośredniczący. Jest szyfrowane."],
    [{ k: "something_new", secret: { a: 1 } }, "Inne zdarzenie w sesji."],
  ];
  const pl = translator("pl");
  const en = translator("en");
  for (const [entry, text] of cases) {
    assert.equal(journalSentence(pl, { t: 1, ...entry }).text, text, entry.k);
    const english = journalSentence(en, { t: 1, ...entry });
    assert.ok(english.text && english.text !== text, `en ${entry.k}`);
    assert.ok(!english.kind.includes("_"), `en kind of ${entry.k}`);
  }
  // No sentence of any kind the engine writes shows a code, whatever its data.
  for (const k of ["authorized", "perm", "screen", "display_mode", "cursor_mode", "recording", "console", "module", "power",
    "lock_after", "bitlocker_key", "voice", "voice_mic", "privacy", "privacy_end", "privacy_mode", "finance", "finance_end",
    "finance_shown", "camera", "route", "stream", "tool", "transfer", "control", "activity", "diag", "module_result",
    "console_cmd", "console_exit", "type_keys", "consent", "end", "start", "cap", "connected", "host_state",
    "privacy_manual", "reconnect", "resumed", "recording_gap"]) {
    for (const t of [pl, en]) {
      const said = journalSentence(t, { k, t: 1, on: true, state: "weird_state", module: "x_y", action: "odd_one", reason: "odd_reason" });
      assert.ok(!looksInternal(said.text), `${t.lang} ${k}: ${said.text}`);
      assert.ok(!looksInternal(said.kind), `${t.lang} ${k} kind: ${said.kind}`);
    }
  }
});

test("the drawer says what moved, which way and how much, and lists file-manager actions without a stop", () => {
  const pl = translator("pl");
  const cases = [
    [{ kind: "files", direction: "from_host", files: [["/home/ola/raport.pdf", 300000]], done: 300000, total: 300000, state: "done" },
      { text: "Do technika: /home/ola/raport.pdf", sizes: "293 KB z 293 KB", progress: null, stoppable: false, state: "Gotowe" }],
    [{ kind: "files", direction: "to_host", files: [["a.zip", 2048]], done: 1024, total: 2048, state: "progress" },
      { text: "Od technika: a.zip", sizes: "1 KB z 2 KB", progress: { done: 1024, total: 2048 }, stoppable: true, state: null }],
    [{ kind: "files", direction: "to_host", files: [], done: 0, total: 0, state: "start" },
      { text: "Od technika: pliki", sizes: null, progress: null, stoppable: true, state: "Przygotowywanie…" }],
    [{ kind: "files", direction: "to_host", files: [], done: 10, total: 10, state: "saved_Pobrane" },
      { text: "Od technika: pliki", sizes: "10 B z 10 B", progress: null, stoppable: false, state: "Zapisano w folderze Pobrane" }],
    [{ kind: "fm", direction: "to_host", files: [["/home/ola/a.txt", 0], ["/home/ola/b.txt", 0]], done: 0, total: 0, state: "rename" },
      { text: "Technik zmienił nazwę: /home/ola/a.txt → /home/ola/b.txt", sizes: null, progress: null, stoppable: false, state: null }],
    [{ kind: "fm", direction: "to_host", files: [["/home/ola/nowy", 0]], done: 0, total: 0, state: "mkdir" },
      { text: "Technik utworzył folder /home/ola/nowy", sizes: null, progress: null, stoppable: false, state: null }],
    [{ kind: "fm", direction: "to_host", files: [["/tmp/x", 0], ["/tmp/y", 0]], done: 0, total: 0, state: "delete" },
      { text: "Technik usunął: /tmp/x, /tmp/y", sizes: null, progress: null, stoppable: false, state: null }],
    [{ kind: "fm", direction: "from_host", files: [["", 0]], done: 0, total: 0, state: "browse" },
      { text: "Technik przegląda pliki tego komputera", sizes: null, progress: null, stoppable: false, state: null }],
    [{ kind: "text", direction: "to_host", files: [], done: 40, total: 40, state: "done" },
      { text: "Technik wkleił do schowka tego komputera tekst: 40 znaków", sizes: null, progress: null, stoppable: false, state: null }],
    [{ kind: "image", direction: "from_host", files: [], done: 5120, total: 5120, state: "done" },
      { text: "Obraz ze schowka tego komputera trafił do technika (5 KB)", sizes: null, progress: null, stoppable: false, state: null }],
  ];
  for (const [x, want] of cases) assert.deepEqual(transferLine(pl, x, "pl"), want, `${x.kind} ${x.state}`);
  const en = translator("en");
  assert.equal(transferLine(en, cases[0][0], "en").sizes, "293 KB of 293 KB");
  assert.equal(transferLine(en, cases[8][0], "en").text, "The technician pasted text into this computer's clipboard: 40 characters");
});

test("every journal kind the engine writes has a sentence of its own", () => {
  const kinds = new Set();
  const writers =
    /\b(?:journal_event\([^,]+,|timeline_event(?:_at)?\((?:[^,"]+,)?|timeline\(\*?s,|(?:journal|timeline|pending_journal)\.emplace_back\(|Event\{)\s*"([a-z_]+)"/g;
  for (const text of sources("engine/session", "engine/host", "engine/transfer", "engine/summary")) {
    for (const m of text.matchAll(writers)) kinds.add(m[1]);
  }
  for (const k of ["consent", "connected", "route", "console_cmd", "module_result", "type_keys", "recording_gap"]) {
    assert.ok(kinds.has(k), `the scan finds ${k}`);
  }
  for (const lang of langs) {
    const t = translator(lang);
    for (const k of kinds) {
      assert.notEqual(journalSentence(t, { k, t: 1 }).text, t("hist.ev.other"), `${lang}: the journal kind ${k} has a sentence`);
    }
  }
});
