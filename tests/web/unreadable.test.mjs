import { test } from "node:test";
import assert from "node:assert/strict";
import { unreadableRows, unreadableTexts } from "../../web/assets/main/unreadable.js";
import pl from "../../web/i18n/pl.js";
import en from "../../web/i18n/en.js";

test("the lists are told blocked devices first, one row each, and entries without a list or a path are left out", () => {
  const rows = unreadableRows([
    { list: "invites", path: "/d/invites.json", moved_to: "/d/invites.json.bad-2" },
    { list: "trusted", path: null, moved_to: null },
    { list: "blocked", path: "/d/blocked-devices.json", moved_to: null },
    { list: "other", path: "/d/x.json", moved_to: null },
    null,
  ]);
  assert.deepEqual(rows, [
    { list: "blocked", path: "/d/blocked-devices.json", movedTo: null },
    { list: "invites", path: "/d/invites.json", movedTo: "/d/invites.json.bad-2" },
  ]);
  assert.deepEqual(unreadableRows({ list: "blocked" }), []);
});

test("a moved file is named where it went; a file left in place is named where it is, with what that means", () => {
  const moved = unreadableTexts({ list: "blocked", path: "/d/b.json", movedTo: "/d/b.json.bad-1" });
  assert.deepEqual([moved.where, moved.path, moved.kept], ["lists.moved", "/d/b.json.bad-1", null]);
  const kept = unreadableTexts({ list: "trusted", path: "/d/t.json", movedTo: null });
  assert.deepEqual([kept.where, kept.path, kept.kept], ["lists.kept", "/d/t.json", "lists.kept_effect"]);
  // Every text a row can need is there in Polish and English.
  for (const list of ["blocked", "trusted", "invites"]) {
    const said = unreadableTexts({ list, path: "/p", movedTo: null });
    for (const key of [said.title, said.effect, "lists.moved", said.where, said.kept]) {
      assert.ok(pl[key] && en[key], key);
    }
  }
});
