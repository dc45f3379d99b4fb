import { test } from "node:test";
import assert from "node:assert/strict";
import { gunzipSync } from "node:zlib";
import { packageData, packageName, partRows } from "../../web/assets/main/problem.js";
import { toBase64 } from "../../web/assets/lib/base64.js";
import { shotName } from "../../web/assets/viewer/shot.js";
import { reportDocument, reportName } from "../../web/assets/viewer/report.js";

test("package rows: known kinds with their text's size in UTF-8 bytes, malformed parts left out", () => {
  const manifest = {
    version: "1.0.0", os: "linux", target: "linux-x86_64", service: false,
    parts: [
      { kind: "app", name: "krv.log", text: "żółw\n" },
      { kind: "update", name: "update.log", text: "" },
      { kind: "sessions", name: "sesja s1", text: "{}" },
      { kind: "other", name: "x", text: "y" },
      { kind: "app", name: 7, text: "y" },
      null,
    ],
  };
  assert.deepEqual(partRows(manifest), [
    { kind: "app", name: "krv.log", bytes: 8 },
    { kind: "update", name: "update.log", bytes: 0 },
    { kind: "sessions", name: "sesja s1", bytes: 2 },
  ]);
  for (const bad of [null, {}, { parts: "x" }]) assert.deepEqual(partRows(bad), []);
});

test("package names carry the local time and a cleaned session", () => {
  const at = new Date(2025, 11, 4, 9, 30);
  const cases = [
    [null, "pontra-zgloszenie-20251204-0930.gz"],
    ["s-7_x", "pontra-zgloszenie-20251204-0930-s-7_x.gz"],
    ["../a b/ż", "pontra-zgloszenie-20251204-0930-ab.gz"],
    ["///", "pontra-zgloszenie-20251204-0930.gz"],
    ["x".repeat(40), `pontra-zgloszenie-20251204-0930-${"x".repeat(32)}.gz`],
  ];
  for (const [session, name] of cases) assert.equal(packageName(session, at), name, String(session));
});

test("base64 is padded standard base64 across slice boundaries", () => {
  for (const n of [0, 1, 2, 3, 0x8000 - 1, 0x8000, 0x8000 * 2 + 1]) {
    const bytes = new Uint8Array(n).map((_, i) => (i * 131 + 7) & 0xff);
    assert.equal(toBase64(bytes), Buffer.from(bytes).toString("base64"), String(n));
  }
});

test("the package is the manifest's JSON text, gzip-compressed", async () => {
  const manifest = { version: "1", parts: [{ kind: "app", name: "krv.log", text: "zażółć\n".repeat(1000) }] };
  const data = await packageData(manifest);
  const bytes = Buffer.from(data, "base64");
  assert.deepEqual([bytes[0], bytes[1]], [0x1f, 0x8b]);
  assert.ok(bytes.length < 2000);
  assert.deepEqual(JSON.parse(gunzipSync(bytes).toString("utf8")), manifest);
});

test("screenshot names carry the computer and the local time", () => {
  const at = new Date(2025, 0, 2, 3, 4, 5);
  const cases = [
    ["731604258", "Pontra-731604258-20250102-030405.png"],
    ["biuro.pc@pontra", "Pontra-biuro.pcpontra-20250102-030405.png"],
    ["../x", "Pontra-x-20250102-030405.png"],
    ["", "Pontra-20250102-030405.png"],
  ];
  for (const [target, name] of cases) assert.equal(shotName(target, at), name, target);
});

test("the service report document: the session's facts, the texts and the last eight screenshots", () => {
  const now = new Date(2025, 11, 4, 9, 30, 15);
  const shots = Array.from({ length: 10 }, (_, i) => ({ image: `img${i}`, at: 1764836000000 + i * 1000 }));
  const doc = reportDocument({
    lang: "pl", target: "731604258", tech: " Jan ", startedAt: 1764836000999, now,
    perm: { input: true, files: 1, draw: true }, fields: { problem: "Wolno", note: 5, summary: "OK", extra: "x" }, shots,
  });
  // The number is the session's start in UTC: 1764836000 s is 2025-12-04 08:13:20 UTC.
  assert.equal(doc.number, "20251204-0813");
  assert.equal(doc.created_at, Math.floor(now.getTime() / 1000));
  assert.equal(doc.utc_offset_min, -now.getTimezoneOffset());
  assert.deepEqual(doc.technician, { name: "Jan", company: "", contact: "", logo: "" });
  assert.deepEqual(doc.session, { started_at: 1764836000, ended_at: doc.created_at, viewer: "Jan",
    perm: { input: true, clipboard: false, files: true, audio: false, recording: false }, finance_events: 0 });
  assert.deepEqual([doc.problem, doc.note, doc.recommendations, doc.summary], ["Wolno", "", "", "OK"]);
  // A field's "extra" text is no fact of the session: the list of facts stays empty.
  assert.deepEqual(doc.extra, []);
  assert.deepEqual(doc.screenshots.map((s) => [s.image, s.at]), shots.slice(2).map((s) => [s.image, Math.floor(s.at / 1000)]));
  for (const [lang, want] of [["de", "de"], ["uk", "uk"], ["ja", "ja"], ["fr", "en"], [undefined, "en"]]) {
    assert.equal(reportDocument({ lang, now }).lang, want, String(lang));
  }
  assert.equal(JSON.stringify(reportDocument({ now })).includes("null"), false);
  assert.equal(reportName("biuro.pc@pontra", now), "Raport-biuro.pcpontra-20251204-0930.pdf");
});

test("the report takes the tools' results, the client's computer and the files, in the renderer's types", () => {
  const now = new Date(Date.UTC(2025, 0, 2, 3, 4, 5));
  const doc = reportDocument({
    lang: "pl", now, startedAt: now.getTime(), company: "x".repeat(200), fields: { note: "n".repeat(5000) },
    parts: {
      client: { computer: "biuro-anna", os: "Debian GNU/Linux 12" },
      diagnostics: [{ area: "Procesy", result: "Na liście: 2", verdict: "ok", next: "" }, null],
      sections: [{ title: "Procesy", head: ["Nazwa", "PID"], rows: [["firefox", "202"], ["bash", 101]], widths: [1, NaN, 2] }],
    },
    files: [{ name: "a.pdf", size: 11.7, dir: "from_host" }, { name: "b.txt", size: -3, dir: "sideways" }],
  });
  assert.deepEqual(doc.client, { computer: "biuro-anna", id: "", os: "Debian GNU/Linux 12" });
  assert.deepEqual(doc.diagnostics, [{ area: "Procesy", result: "Na liście: 2", verdict: "ok", next: "" }]);
  assert.deepEqual(doc.sections, [{ title: "Procesy", head: ["Nazwa", "PID"], rows: [["firefox", "202"], ["bash", ""]], widths: [1, 2] }]);
  assert.deepEqual(doc.files, [{ name: "a.pdf", size: 11, dir: "from_host" }, { name: "b.txt", size: 0, dir: "to_host" }]);
  assert.equal(doc.technician.company.length, 120);
  assert.equal(doc.note.length, 4000);
  assert.equal(doc.number, "20250102-0304");
  // The logo as the profile keeps it; the count of hidden banking pages as an unsigned 32-bit number.
  const cases = [[3, 3], [2.9, 2], [-1, 0], [2 ** 40, 4294967295], ["x", 0], [undefined, 0]];
  for (const [n, want] of cases) {
    assert.equal(reportDocument({ now, parts: { financeEvents: n } }).session.finance_events, want, String(n));
  }
  assert.equal(reportDocument({ now, logo: "iVBORw0KGgo=" }).technician.logo, "iVBORw0KGgo=");
  assert.equal(reportDocument({ now, logo: 7 }).technician.logo, "");
});

test("the report's logo: at most 600 pixels wide, kept in proportion, only PNG or JPEG data", async () => {
  const { logoSize, base64Of } = await import("../../web/assets/viewer/logo.js");
  const cases = [[[1200, 300], { w: 600, h: 150 }], [[80, 20], { w: 80, h: 20 }], [[601, 1], { w: 600, h: 1 }],
    [[0, 10], null], [[NaN, 10], null], [[10, -1], null]];
  for (const [[w, h], want] of cases) assert.deepEqual(logoSize(w, h), want, `${w}x${h}`);
  assert.equal(base64Of("data:image/jpeg;base64,/9j/4AAQ"), "/9j/4AAQ");
  assert.equal(base64Of("data:image/png;base64,iVBORw0KGgo="), "iVBORw0KGgo=");
  for (const bad of ["data:image/svg+xml;base64,PHN2Zz4=", "data:image/jpeg;base64,", "data:,", null, "data:image/jpeg;base64,a b"]) {
    assert.equal(base64Of(bad), null, String(bad));
  }
});
