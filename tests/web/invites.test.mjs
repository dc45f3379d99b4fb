import { test } from "node:test";
import assert from "node:assert/strict";
import {
  apiOutcome, helpRows, inviteLimits, inviteLink, inviteRecord, inviteRows, resolvedInvite,
} from "../../web/assets/main/invites.js";

test("an unattended invitation never waits for an answer here and always needs its PIN", () => {
  const base = { perm: { input: true, files: true }, expiryHours: 24, limitMinutes: 0, requireAccept: true };
  const attended = inviteRecord({ id: "krv_i_a" }, base, 1000);
  assert.deepEqual([attended.require_accept, attended.unattended, attended.require_pin], [true, false, false]);
  assert.equal(attended.expires_at, 1000 + 86400);
  assert.equal(attended.session_limit_secs, null);
  const alone = inviteRecord({ id: "krv_i_a" }, { ...base, unattended: true, expiryHours: 0, limitMinutes: 30 }, 1000);
  assert.deepEqual([alone.require_accept, alone.unattended, alone.require_pin], [false, true, true]);
  assert.deepEqual([alone.expires_at, alone.session_limit_secs], [null, 1800]);
  // The record's nine keys in its order, and all eleven flags with nothing left to a default.
  assert.deepEqual(Object.keys(alone), ["invite_id", "perm", "session_limit_secs", "require_accept", "expires_at",
    "unattended", "require_pin", "viewer_key", "created_at"]);
  assert.equal(Object.keys(alone.perm).length, 11);
  assert.equal(inviteRecord({ id: "x" }, { perm: { files: true } }, 0).perm.draw, false, "drawing follows input");
});

test("links: only an https address of the service or a code of the link's form", () => {
  const cases = [
    [{ url: "https://pontra.example/i/Abcdefgh" }, "https://pontra.example/i/Abcdefgh"],
    [{ url: "javascript:alert(1)", code: "Abcdefgh" }, "pontra://invite/Abcdefgh"],
    [{ url: "https://x/ y", code: "short" }, null],
    [{ code: "A".repeat(65) }, null],
    [{ code: "Ab3_x-9Z" }, "pontra://invite/Ab3_x-9Z"],
  ];
  for (const [inv, want] of cases) assert.equal(inviteLink(inv), want, JSON.stringify(inv));
});

test("the service's answers: any 2xx is success, a refusal keeps its code or its status", () => {
  const cases = [
    [{ status: 204, body: null }, { ok: true, body: null }],
    [{ status: 403, body: { error: "limit" } }, { error: "inv.api_limit", fallback: "err.api_status", status: 403 }],
    [{ status: 400, body: { error: "<b>" } }, { error: "err.api_status", status: 400 }],
    [{ status: 500, body: "oops" }, { error: "err.api_status", status: 500 }],
    ["nonsense", { error: "err.api_status" }],
  ];
  for (const [reply, want] of cases) assert.deepEqual(apiOutcome(reply), want, JSON.stringify(reply));
});

test("a 404 means what the call says it means, whatever code the service adds", () => {
  const gone = [{ status: 404, body: { error: "not_found" } }, { status: 404, body: "<html>" }, { status: 404, body: null }];
  for (const reply of gone) {
    assert.equal(apiOutcome(reply).error, "inv.api_unoffered", "a part of the service that is not there");
    assert.equal(apiOutcome(reply, "inv.api_not_found").error, "inv.api_not_found", "a link's code that leads nowhere");
  }
});

test("lists drop entries without a usable id and keep their order rules", () => {
  const rows = inviteRows({ invites: [{ id: "a", created_at: 1 }, { id: "b c" }, { id: "c", created_at: 5 }, null] });
  assert.deepEqual(rows.map((r) => r.id), ["c", "a"]);
  const queue = helpRows([{ id: "r2", created_at: 9, from_id: "12345678" }, { id: "r1", created_at: 3, from_id: "123456789" }]);
  assert.deepEqual(queue.map((r) => [r.id, r.fromId]), [["r1", "123456789"], ["r2", null]]);
  assert.equal(resolvedInvite({ id: "krv_i_x", host_id: "12345678" }), null);
  assert.deepEqual(resolvedInvite({ id: "krv_i_x", host_id: "123456789" }), { target: "123456789", id: "krv_i_x", name: null });
});

test("limits: an invitation past its expiry says so", () => {
  const [row] = inviteRows([{ id: "a", perm: {}, expires_at: 100, require_accept: false }]);
  assert.deepEqual(inviteLimits(row, 100).map((l) => l.key), ["inv.view_only", "inv.no_ask", "inv.expired"]);
  assert.deepEqual(inviteLimits(row, 99).map((l) => l.key), ["inv.view_only", "inv.no_ask", "inv.expires"]);
});
