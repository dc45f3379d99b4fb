import { test } from "node:test";
import assert from "node:assert/strict";
import {
  abuseOutcome, addEntries, apiBase, blockedRows, keyGroups, noteSession, parseAllowEntry, passwordProblem,
  passwordStrength, trustedRows, validToken,
} from "../../web/assets/main/security.js";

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

test("an abuse report's outcome", () => {
  const cases = [
    [{ blocked: true, error: null }, { key: "sec.abuse_sent", failed: false }],
    [{ blocked: false, error: null }, { key: "sec.abuse_sent_unblocked", failed: false }],
    [{ blocked: true, error: "no_session" }, { key: "sec.abuse_no_session", failed: true }],
    [{ blocked: true, error: "not_registered" }, { key: "sec.abuse_not_registered", failed: true }],
    [{ blocked: true, error: "network:connection refused" },
      { key: "sec.abuse_network", failed: true, detail: "connection refused" }],
    [{ blocked: false, error: "http_403" }, { key: "sec.abuse_refused", failed: true, detail: "http_403" }],
    [{ blocked: false, error: "rate_limited" }, { key: "sec.abuse_refused", failed: true, detail: "rate_limited" }],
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
