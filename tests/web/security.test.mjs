import { test } from "node:test";
import assert from "node:assert/strict";
import {
  abuseOutcome, accountRecovery, addEntries, apiBase, blockableId, blockedIds, blockedRows, keyGroups, noteHeard, noteSession,
  parseAllowEntry, passwordProblem, passwordStrength, REPORT_WINDOW_MS, reportable, reportableFor, trustedRows,
  recoveryFileName, recoveryFileText, validToken,
} from "../../web/assets/main/security.js";
import { callerOf, historyRows } from "../../web/assets/main/history.js";

test("the password: eight characters counted as the host counts them, then the repetition", () => {
  const cases = [
    ["1234567", "1234567", "sec.pw_short"],
    ["", "", "sec.pw_short"],
    // Seven letters of two bytes each in UTF-8 are still seven characters; one emoji is one character.
    ["zażółćg", "zażółćg", "sec.pw_short"],
    ["zażółćgę", "zażółćgę", null],
    ["😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀", "sec.pw_short"],
    ["12345678", "12345679", "sec.pw_mismatch"],
    ["Tajne-hasło-1", "Tajne-hasło-1", null],
  ];
  for (const [pw, again, want] of cases) assert.equal(passwordProblem(pw, again), want, pw);
});

test("strength grows with length and kinds of characters, and a repeated character stays weak", () => {
  assert.equal(passwordStrength("abcdefg"), 0);
  assert.equal(passwordStrength("abcdefgh"), 0);
  assert.equal(passwordStrength("Abcdefg1"), 1);
  assert.equal(passwordStrength("abcdefghijkl"), 1);
  assert.equal(passwordStrength("Abcdefgh1234!"), 2);
  assert.equal(passwordStrength("Zażółć-gęślą-jaźń-7"), 3);
  assert.equal(passwordStrength("aaaaaaaaaaaaaaaaaaaa"), 0);
  assert.equal(passwordStrength("abababababababababab"), 0);
});

test("allow-list entries are read as the host reads them", () => {
  const cases = [
    ["731 604-258", "731604258"],
    ["  731604258 ", "731604258"],
    ["Jan.Kowalski@Example.COM", "jan.kowalski@example.com"],
    ["ŁUKASZ@przykład.pl", "łukasz@przykład.pl"],
    ["73160425", null],
    ["7316042581", null],
    ["@example.com", null],
    ["jan@", null],
    ["jan@example", null],
    ["jan@.example.com", null],
    ["jan@example.com.", null],
    ["jan@a@example.com", null],
    ["jan kowalski@example.com", null],
    ["jan\u0085@example.com", null],
    ["a".repeat(243) + "@example.com", null],
    ["a".repeat(242) + "@example.com", "a".repeat(242) + "@example.com"],
  ];
  for (const [text, want] of cases) {
    const r = parseAllowEntry(text);
    assert.equal(r.ok ? r.entry : null, want, text);
  }
});

test("adding to the list: several at once, no repeats, the first bad entry named with its reason", () => {
  assert.deepEqual(addEntries(["731604258"], "111 222 333, Ewa@Firma.pl;\newa@firma.pl\n731-604-258"),
    { list: ["731604258", "111222333", "ewa@firma.pl"] });
  const refused = [
    ["12345", "sec.allow_bad_id", "12345"],
    ["ok@firma.pl, ewa@@firma", "sec.allow_bad_account", "ewa@@firma"],
    ["biuro pc", "sec.allow_bad_entry", "biuro pc"],
    [" ,; \n", "sec.allow_empty", ""],
  ];
  for (const [text, reason, entry] of refused) {
    assert.deepEqual(addEntries([], text), { problem: { reason, text: entry } }, text);
  }
  const full = Array.from({ length: 199 }, (_, i) => String(100000000 + i));
  assert.equal(addEntries(full, "999999999").list.length, 200);
  assert.deepEqual(addEntries(full, "999999999, 999999998"), { problem: { reason: "sec.allow_too_many", text: "" } });
  // An entry already listed does not count twice.
  assert.equal(addEntries([...full, "999999999"], "999 999 999").list.length, 200);
});

test("list rows keep what the host sent and drop what is malformed", () => {
  const trusted = trustedRows([
    { id: "111222333", from_id: "111222333", name: "Jan", alias: null, perm: {}, since: 1700000000, invite_id: null,
      expires_at: null, full_control: true },
    { id: "invite:abc", from_id: "", name: "Serwis", alias: "firma", since: 1700000100, expires_at: 1800000000 },
    { from_id: "444555666" },
    null,
  ]);
  assert.deepEqual(trusted.map((r) => [r.id, r.invite, r.fullControl, r.expiresAt]),
    [["111222333", false, true, null], ["invite:abc", true, false, 1800000000]]);
  assert.deepEqual(trustedRows("nope"), []);
  const blocked = blockedRows([
    { from_id: "987654321", name: "<b>x</b>", alias: null, acct: "acct-7", since: 5 },
    { from_id: "123123123", name: "Ewa", alias: "ewa", since: 6 },
    { name: "bez ID" },
  ]);
  assert.deepEqual(blocked.map((r) => [r.fromId, r.name, r.withAccount]),
    [["987654321", "<b>x</b>", true], ["123123123", "Ewa", false]]);
});

test("the session known per device comes from requests and scam reports", () => {
  let known = {};
  known = noteSession(known, { type: "incoming_request", session: "s1", from_id: "987654321" });
  known = noteSession(known, { type: "session_started", session: "s9", from_id: "987654321" });
  known = noteSession(known, { type: "scam_reported", session: "s2", from_id: "987654321", sent: true, blocked: true });
  // A report about a session the host did not know names no device.
  known = noteSession(known, { type: "scam_reported", session: "s3", from_id: "", sent: false, blocked: false });
  assert.deepEqual(known, { "987654321": "s2" });
  assert.equal(noteSession(known, { type: "scam_reported", session: "s2", from_id: "987654321" }), known);
});

test("a device can be blocked by its nine-digit ID only; the blocked list gives the IDs it holds", () => {
  const cases = [["123456789", true], ["12345678", false], ["1234567890", false], ["123 456 789", false],
    ["invite:ab12", false], ["", false], [123456789, false], [null, false]];
  for (const [id, want] of cases) assert.equal(blockableId(id), want, String(id));
  assert.deepEqual([...blockedIds([{ from_id: "111111111" }, { name: "x" }, { from_id: "222222222" }])],
    ["111111111", "222222222"]);
  assert.equal(blockedIds(null).size, 0);

  // Only the caller of a session at this computer, with a device ID, can be blocked from its History entry.
  const rows = historyRows([
    { file: "a", role: "host", session: "h1", peer_id: "731604251", peer_name: "Serwis" },
    { file: "b", role: "host", session: "h2", peer_id: "731604252" },
    { file: "c", role: "viewer", session: "v1", target: "482913570", target_name: "Dom" },
    { file: "d", role: "host", session: "h3", peer_id: "biuro.pc@pontra", peer_name: "Biuro" },
  ]);
  assert.deepEqual(rows.map(callerOf), [{ fromId: "731604251", name: "Serwis" }, { fromId: "731604252", name: "" },
    null, null]);
});

test("a session can be reported while it runs and for an hour after its end, when this run heard of it", () => {
  const t0 = 1_000_000;
  let heard = [];
  heard = noteHeard(heard, { type: "incoming_request", session: "s1", from_id: "111111111" }, t0);
  // Admitted without asking: the start is the first word of it, and names no device.
  heard = noteHeard(heard, { type: "session_started", session: "s2", from_name: "Ewa" }, t0);
  heard = noteHeard(heard, { type: "session_started", session: "s1", from_name: "Jan" }, t0);
  assert.deepEqual(heard, [{ session: "s1", fromId: "111111111", endedAt: null }, { session: "s2", fromId: null, endedAt: null }]);
  assert.equal(noteHeard(heard, { type: "chat", session: "s1", text: "x" }, t0), heard);
  assert.equal(noteHeard(heard, { type: "session_ended", session: "s-unknown" }, t0), heard);
  heard = noteHeard(heard, { type: "session_ended", session: "s1", reason: "closed" }, t0 + 5);
  assert.equal(noteHeard(heard, { type: "session_ended", session: "s1" }, t0 + 99), heard, "the first end counts");

  const cases = [
    ["s1", t0 + 5 + REPORT_WINDOW_MS - 1, true],
    ["s1", t0 + 5 + REPORT_WINDOW_MS, false],
    ["s2", t0 + 10 * REPORT_WINDOW_MS, true],
    ["s3", t0, false],
  ];
  for (const [session, now, want] of cases) assert.equal(reportable(heard, session, now), want, `${session} at ${now}`);

  // Per device: its latest session that can still be reported.
  heard = noteHeard(heard, { type: "incoming_request", session: "s4", from_id: "111111111" }, t0 + 6);
  heard = noteHeard(heard, { type: "session_ended", session: "s4" }, t0 + 7);
  assert.equal(reportableFor(heard, "111111111", t0 + 8), "s4");
  assert.equal(reportableFor(heard, "111111111", t0 + 7 + REPORT_WINDOW_MS), null);
  assert.equal(reportableFor(heard, "222222222", t0), null);

  // Only the latest sessions are kept.
  for (let i = 0; i < 100; i += 1) heard = noteHeard(heard, { type: "session_started", session: `n${i}` }, t0);
  assert.equal(heard.length, 64);
  assert.equal(heard.at(-1).session, "n99");
});

test("an abuse report's outcome", () => {
  const cases = [
    [{ blocked: true, error: null }, { key: "sec.abuse_sent", failed: false }],
    [{ blocked: false, error: null }, { key: "sec.abuse_sent_unblocked", failed: false }],
    [{ blocked: true, error: "no_session" }, { key: "sec.abuse_no_session", failed: true }],
    [{ blocked: true, error: "not_registered" }, { key: "sec.abuse_not_registered", failed: true }],
    [{ blocked: true, error: "network:connection refused" }, { key: "sec.abuse_network", failed: true }],
    [{ blocked: true, error: "network:bad_signal_url" }, { key: "err.bad_signal_url", failed: true }],
    [{ blocked: false, error: "http_403" }, { key: "sec.abuse_refused", failed: true }],
    [{ blocked: false, error: "rate_limited" }, { key: "sec.abuse_rate_limited", failed: true }],
  ];
  for (const [result, want] of cases) assert.deepEqual(abuseOutcome(result), want, JSON.stringify(result));
});

test("the service's address, the binding token and the key as read out", () => {
  assert.equal(apiBase("wss://pontra.example/ws"), "https://pontra.example/api");
  assert.equal(apiBase("wss://pontra.example/eu/ws/"), "https://pontra.example/eu/api");
  assert.equal(apiBase("ws://127.0.0.1:8080/ws"), "http://127.0.0.1:8080/api");
  assert.equal(apiBase("wss://pontra.example/signal"), null);
  assert.equal(apiBase(undefined), null);
  assert.equal(validToken("krv_l_Abc-123"), true);
  for (const bad of ["", "ab cd", "ab+cd", "ab/cd", "abcd=", "zażółć", null]) assert.equal(validToken(bad), false, bad);
  assert.equal(keyGroups("6UzEGy2JtQhXYa6LLORRRm1Q71cFp4N1V763Ljw3-A0"),
    "6UzE Gy2J tQhX Ya6L LORR Rm1Q 71cF p4N1 V763 Ljw3 -A0");
  assert.equal(keyGroups(null), "");
});

test("the account's recovery key is read from the account's data only when it holds one", () => {
  const cases = [
    [null, null],
    ["not json", null],
    ['{"email":"ewa@example.com"}', null],
    ['{"email":"ewa@example.com","recovery_key":"  "}', null],
    ['{"email":"ewa@example.com","recovery_key":5}', null],
    ['{"email":"ewa@example.com","recovery_key":" ABCD-EFGH "}', { email: "ewa@example.com", key: "ABCD-EFGH" }],
    ['{"recovery_key":"ABCD"}', { email: "", key: "ABCD" }],
  ];
  for (const [stored, want] of cases) assert.deepEqual(accountRecovery(stored), want, String(stored));
  assert.equal(recoveryFileName("ewa@example.com"), "Pontra-klucz-ratunkowy-ewa-example.com.txt");
  assert.equal(recoveryFileName(""), "Pontra-klucz-ratunkowy.txt");
  const t = (k, p) => (p ? `${k}:${p.email}` : k);
  assert.equal(recoveryFileText(t, { email: "ewa@example.com", key: "ABCD" }),
    "acct.recovery_file_title\r\nacct.recovery_file_account:ewa@example.com\r\n\r\nABCD\r\n\r\nacct.recovery_file_note\r\n");
  assert.equal(recoveryFileText(t, { email: "", key: "ABCD" }),
    "acct.recovery_file_title\r\n\r\nABCD\r\n\r\nacct.recovery_file_note\r\n");
});
