import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { LANGS, TABLES, resolveLang, translator } from "../../web/assets/lib/i18n.js";

const root = fileURLToPath(new URL("../../", import.meta.url));

test("a missing key falls back to English, then to the key", () => {
  const t = translator("de", { de: { "a.x": "A-de" }, en: { "a.x": "A-en", "a.y": "B-en" } });
  assert.equal(t("a.x"), "A-de");
  assert.equal(t("a.y"), "B-en");
  assert.equal(t("a.z"), "a.z");
  assert.equal(t.has("a.y"), true);
  assert.equal(t.has("a.z"), false);
});

test("Polish plurals pick their form by count", () => {
  const t = translator("pl");
  const cases = [
    [1, "Ponowna próba za 1 sekundę"],
    [2, "Ponowna próba za 2 sekundy"],
    [5, "Ponowna próba za 5 sekund"],
    [22, "Ponowna próba za 22 sekundy"],
    [25, "Ponowna próba za 25 sekund"],
  ];
  for (const [count, text] of cases) assert.equal(t("status.retry", { count }), text, `count ${count}`);
  const en = translator("en");
  assert.equal(en("status.retry", { count: 1 }), "Retrying in 1 second");
  assert.equal(en("status.retry", { count: 22 }), "Retrying in 22 seconds");
  // A language without its own forms uses English ones by English rules.
  assert.equal(translator("cs")("status.retry", { count: 5 }), "Retrying in 5 seconds");
});

test("parameters go in as plain text", () => {
  const t = translator("en", { en: { k: "Hi {name}, {name}; {other}" } });
  assert.equal(t("k", { name: "<img src=x onerror=alert(1)> $& $1" }),
    "Hi <img src=x onerror=alert(1)> $& $1, <img src=x onerror=alert(1)> $& $1; {other}");
  // Tray texts keep their placeholder for the shell to fill.
  assert.equal(translator("pl")("tray.connected"), "Połączony: {name}");
});

test("the language: stored choice, else a browser language of ours, else Polish", () => {
  assert.equal(resolveLang("en", ["de-DE"]), "en");
  assert.equal(resolveLang("xx", ["fr-CA", "de"]), "fr");
  assert.equal(resolveLang(null, ["pt-BR"]), "pt-BR");
  assert.equal(resolveLang(null, ["pt-PT", "ko"]), "pl");
  assert.equal(resolveLang(null, ["en-US"]), "en");
  assert.equal(resolveLang(null, []), "pl");
  assert.deepEqual(LANGS, ["pl", "en", "uk", "de", "es", "fr", "it", "nl", "cs", "tr", "ja", "pt-BR"]);
});

const baseKey = (k) => k.replace(/\.(zero|one|two|few|many|other)$/, "");
const placeholders = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

test("pl and en share keys and placeholders", () => {
  const plKeys = new Set(Object.keys(TABLES.pl).map(baseKey));
  const enKeys = new Set(Object.keys(TABLES.en).map(baseKey));
  assert.deepEqual([...plKeys].filter((k) => !enKeys.has(k)), []);
  assert.deepEqual([...enKeys].filter((k) => !plKeys.has(k)), []);
  for (const [k, v] of Object.entries(TABLES.pl)) {
    const enText = TABLES.en[k] ?? TABLES.en[`${baseKey(k)}.other`];
    assert.deepEqual(placeholders(v), placeholders(enText), k);
  }
  for (const l of LANGS.filter((l) => l !== "pl" && l !== "en")) assert.deepEqual(TABLES[l], {}, l);
});

function webFiles(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const path = `${dir}/${name}`;
    if (statSync(path).isDirectory()) webFiles(path, out);
    else out.push(path);
  }
  return out;
}
test("every key used in web/ and every held-access label exists in English", () => {
  const used = new Set();
  for (const file of webFiles(`${root}web/assets`).filter((f) => f.endsWith(".js"))) {
    const text = readFileSync(file, "utf8");
    for (const m of text.matchAll(/\bt\(\s*"([A-Za-z0-9_.]+)"/g)) used.add(m[1]);
  }
  assert.ok(used.has("err.unknown"), "the scan finds the keys in use");
  const en = translator("en");
  assert.deepEqual([...used].filter((k) => !en.has(k) && !en.has(`${k}.other`)), []);

  const guard = readFileSync(`${root}shell/access_guard/weakening.cpp`, "utf8");
  const labels = [...guard.matchAll(/^\s*\{"([a-z]+\.[a-z_]+)",/gm)].map((m) => m[1]);
  assert.ok(labels.length >= 19, "the guard's labels are found");
  assert.deepEqual(labels.filter((k) => !en.has(k)), []);
});
