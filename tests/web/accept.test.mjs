import { test } from "node:test";
import assert from "node:assert/strict";
import { PERM_KEYS, SETTABLE, fullPerm, presetPerm, requestWarnings } from "../../web/assets/accept/perm.js";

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
