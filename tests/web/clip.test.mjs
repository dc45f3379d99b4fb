import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash, webcrypto } from "node:crypto";
import { OFFER_ID_BASE, clipFailure, clipboard, offerEntries } from "../../web/assets/viewer/clip.js";
import { PIECE_BYTES } from "../../web/assets/viewer/files.js";

// The web engine gives pages `crypto`; node 18 gives modules no such global.
globalThis.crypto ??= webcrypto;

const sha = (bytes) => createHash("sha256").update(bytes).digest("hex");
const PERM = { input: true, clipboard: true, files: true, files_from_host: true };

// Native commands answered from a table of functions (a thrown value is a refusal); every call is recorded.
function harness(answers = {}) {
  const calls = [];
  const call = async (cmd, args) => {
    calls.push({ cmd, args });
    const a = answers[cmd];
    if (a === undefined) return null;
    return typeof a === "function" ? a(args) : a;
  };
  const control = [];
  const binText = [];
  const binary = [];
  const delayed = [];
  const clip = clipboard({
    invoke: call,
    invokeRaw: (cmd, bytes, headers) => call(cmd, { bytes: Buffer.from(bytes).toString(), headers }),
    sendControl: (m) => control.push(m),
    sendBinText: (t) => binText.push(JSON.parse(t)),
    sendBinary: (b) => binary.push(Buffer.from(b).toString()),
    later: (fn, ms) => delayed.push({ fn, ms }),
  });
  const named = (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  const sent = (t) => control.filter((m) => m.t === t);
  return { clip, calls, named, control, sent, binText, binary, delayed };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
async function drain() {
  for (let n = 0; n < 30; n++) await settle();
}
const bytesOf = (text) => new TextEncoder().encode(text).buffer;

test("the viewer's wishes go to the host at the start and on every change", async () => {
  const { clip, sent, delayed } = harness({ clipx_demo: { offer: false, autoget: false } });
  await clip.start(PERM);
  assert.deepEqual(sent("clip_policy"), [{ t: "clip_policy", send: true, receive: true }]);
  clip.setOwn({ receive: false });
  assert.deepEqual(sent("clip_policy")[1], { t: "clip_policy", send: true, receive: false });
  assert.equal(delayed.length, 0, "no automatic offer with the fixed settings");
});

test("the host's text lands through clip_write, only when taking the clipboard is allowed", async () => {
  const cases = [
    { name: "allowed", perm: PERM, own: {}, writes: 1 },
    { name: "no clipboard permission", perm: { ...PERM, clipboard: false }, own: {}, writes: 0 },
    { name: "receiving turned off here", perm: PERM, own: { receive: false }, writes: 0 },
  ];
  for (const c of cases) {
    const { clip, named } = harness();
    await clip.start(c.perm);
    clip.setOwn(c.own);
    clip.control({ t: "clip", text: "z hosta\ndruga linia" });
    clip.control({ t: "clip", text: 5 });
    await drain();
    assert.equal(named("clip_write").length, c.writes, c.name);
    if (c.writes) assert.deepEqual(named("clip_write")[0], { text: "z hosta\ndruga linia" });
  }
});

test("clip_write's fixed failure texts become keys; any other stays raw", async () => {
  assert.equal(clipFailure("The native clipboard is not accessible due to being held by another party."), "err.clip_occupied");
  assert.equal(
    clipFailure("The clipboard contents were not available in the requested format or the clipboard is empty."),
    "err.clip_unavailable");
  assert.equal(
    clipFailure("The image or the text that was about the be transferred to/from the clipboard could not be converted to the appropriate format."),
    "err.clip_convert");
  assert.equal(clipFailure("Unknown error while interacting with the clipboard: x"), "Unknown error while interacting with the clipboard: x");
  const { clip } = harness({
    clip_write: () => {
      throw "The selected clipboard is not supported with the current system configuration.";
    },
  });
  await clip.start(PERM);
  clip.control({ t: "clip", text: "a" });
  await drain();
  assert.equal(clip.state.notice, "err.clip_unsupported");
});

test("focus sends a changed text and picture once; the host's own text does not go back", async () => {
  let text = "lokalny";
  let png = bytesOf("PNG-1");
  const { clip, sent, binText, binary, named } = harness({ clip_read: () => text, clipx_image_get: () => png });
  await clip.start(PERM);
  await clip.focus();
  assert.deepEqual(sent("clip"), [{ t: "clip", text: "lokalny" }]);
  assert.deepEqual(binText, [{ t: "blob", id: 1, kind: "image", size: 5 }, { t: "blob_end", id: 1, sha256: sha("PNG-1") }]);
  assert.deepEqual(binary, ["PNG-1"]);

  // Nothing changed while the window kept focus: the clipboard is not even read.
  await clip.focus();
  assert.equal(named("clip_read").length, 1);

  // Away and back with the same contents: read, but nothing sent again.
  clip.blur();
  await clip.focus();
  assert.equal(named("clip_read").length, 2);
  assert.equal(sent("clip").length, 1);
  assert.equal(binText.length, 2);

  // The host's text put here is not sent back; a new picture is.
  clip.control({ t: "clip", text: "z hosta" });
  text = "z hosta";
  png = bytesOf("PNG-2");
  clip.blur();
  await clip.focus();
  assert.equal(sent("clip").length, 1);
  assert.equal(binText.at(-1).sha256, sha("PNG-2"));
});

test("nothing leaves while the host refuses the clipboard or this side does not send", async () => {
  for (const [name, setup] of [
    ["host does not receive", (clip) => clip.control({ t: "clip_policy", send: true, receive: false })],
    ["sending turned off here", (clip) => clip.setOwn({ send: false })],
  ]) {
    const { clip, named, binText } = harness({ clip_read: "x", clipx_image_get: bytesOf("P") });
    await clip.start(PERM);
    setup(clip);
    await clip.focus();
    assert.equal(named("clip_read").length, 0, name);
    assert.equal(binText.length, 0, name);
  }
});

test("the host's picture goes onto the clipboard when its digest matches, and is not sent back", async () => {
  const { clip, named, binText } = harness({ clipx_image_get: bytesOf("PNGHOST") });
  await clip.start(PERM);
  const give = (id, digest) => {
    clip.binText(JSON.stringify({ t: "blob", id, kind: "image", size: 7 }));
    clip.binBytes(new TextEncoder().encode("PNG"));
    clip.binBytes(new TextEncoder().encode("HOST"));
    clip.binText(JSON.stringify({ t: "blob_end", id, sha256: digest }));
  };
  give(9, sha("PNGHOST").toUpperCase());
  await drain();
  assert.deepEqual(named("clipx_image_set"), [{ bytes: "PNGHOST", headers: {} }]);
  give(10, sha("other"));
  await drain();
  assert.equal(named("clipx_image_set").length, 1, "a wrong digest puts nothing on the clipboard");
  clip.blur();
  await clip.focus();
  assert.equal(binText.length, 0, "the picture just placed does not return to the host");
});

test("picked files are offered, then served from native reads with their digest", async () => {
  const big = "x".repeat(PIECE_BYTES + 10);
  const files = [
    { i: 0, path: "Raport", size: 0, dir: true },
    { i: 1, path: "Raport/a.txt", size: big.length, dir: false },
    { i: 2, path: "Raport/pusty", size: 0, dir: false },
  ];
  const { clip, sent, binText, binary, named } = harness({
    clipx_pick: 4,
    clipx_pick_list: files,
    clipx_read: ({ offset }) => bytesOf(big.slice(offset, offset + 65536)),
    clipx_read_sha: ({ i }) => (i === 1 ? sha(big) : sha("")),
  });
  await clip.start(PERM);
  const tr = await clip.offerLocal("pick");
  assert.deepEqual(named("clipx_pick_list"), [{ token: 4 }]);
  assert.deepEqual(sent("files_offer"), [{ t: "files_offer", id: OFFER_ID_BASE, files }]);
  assert.equal(tr.name, "Raport");
  assert.equal(tr.total, big.length);

  clip.control({ t: "files_get", id: OFFER_ID_BASE });
  await drain();
  assert.deepEqual(named("clipx_read"), [{ i: 1, offset: 0, token: 4 }]);
  assert.deepEqual(binText, [
    { t: "blob", id: 1, kind: "file", size: big.length, offer: OFFER_ID_BASE, i: 1 },
    { t: "blob_end", id: 1, sha256: sha(big) },
    { t: "blob", id: 2, kind: "file", size: 0, offer: OFFER_ID_BASE, i: 2 },
    { t: "blob_end", id: 2, sha256: sha("") },
  ]);
  assert.equal(binary.join(""), big);
  assert.ok(binary.every((b) => b.length <= PIECE_BYTES));
  assert.deepEqual(named("clipx_pick_free"), [{ token: 4 }]);
  assert.equal(clip.state.transfers[0].state, "done");
});

test("a file that shrank since its offer aborts the blob and tells the host", async () => {
  const { clip, sent, binText, named } = harness({
    clipx_files: [{ i: 0, path: "a.bin", size: 10, dir: false }],
    clipx_read: ({ offset }) => bytesOf(offset === 0 ? "12345" : ""),
  });
  await clip.start(PERM);
  await clip.offerLocal("clipboard");
  clip.control({ t: "files_get", id: OFFER_ID_BASE });
  await drain();
  assert.deepEqual(named("clipx_read"), [{ i: 0, offset: 0, token: null }, { i: 0, offset: 5, token: null }]);
  assert.deepEqual(binText.at(-1), { t: "blob_abort", id: 1 });
  assert.deepEqual(sent("files_cancel"), [{ t: "files_cancel", id: OFFER_ID_BASE, reason: "read_error" }]);
  assert.equal(named("clipx_pick_free").length, 0, "the clipboard snapshot is no pick");
  assert.equal(clip.state.transfers[0].error, "read_error");
});

test("a cancelled dialog, an empty pick and a missing permission offer nothing", async () => {
  const cancelled = harness({ clipx_pick: null });
  await cancelled.clip.start(PERM);
  assert.equal(await cancelled.clip.offerLocal("pick"), null);
  assert.equal(cancelled.named("clipx_pick_list").length, 0);

  const empty = harness({ clipx_pick: 2, clipx_pick_list: [] });
  await empty.clip.start(PERM);
  await empty.clip.offerLocal("pick");
  assert.deepEqual(empty.named("clipx_pick_free"), [{ token: 2 }]);
  assert.equal(empty.clip.state.notice, "nothing");

  const refused = harness({ clipx_files: [{ i: 0, path: "a", size: 1 }] });
  await refused.clip.start({ ...PERM, files: false });
  assert.equal(await refused.clip.offerLocal("clipboard"), null);
  assert.equal(refused.sent("files_offer").length, 0);
});

test("a second pick while the dialog is open opens no second dialog", async () => {
  let close;
  const { clip, named } = harness({ clipx_pick: () => new Promise((resolve) => (close = resolve)) });
  await clip.start(PERM);
  const first = clip.offerLocal("pick");
  await settle();
  assert.equal(clip.state.picking, true);
  assert.equal(await clip.offerLocal("pick"), null);
  close(null);
  await first;
  assert.equal(named("clipx_pick").length, 1);
  assert.equal(clip.state.picking, false);
});

test("the host refusing an offer frees its pick and shows the reason", async () => {
  const { clip, named } = harness({ clipx_pick: 1, clipx_pick_list: [{ i: 0, path: "a", size: 1, dir: false }] });
  await clip.start(PERM);
  await clip.offerLocal("pick");
  clip.control({ t: "files_cancel", id: OFFER_ID_BASE, reason: "privacy_mode" });
  assert.deepEqual(named("clipx_pick_free"), [{ token: 1 }]);
  assert.equal(clip.state.transfers[0].state, "error");
  assert.equal(clip.state.transfers[0].error, "privacy_mode");
});

const HOST_FILES = [
  { i: 0, path: "zdjęcia", size: 0, dir: true },
  { i: 1, path: "zdjęcia/a.jpg", size: 11, dir: false },
];

async function hostOffer(answers) {
  const h = harness(answers);
  await h.clip.start(PERM);
  h.clip.control({ t: "files_offer", id: 7, files: HOST_FILES, total: 11, count: 1 });
  return h;
}

test("the host's files: the receive opens before the fetch, chunks carry their ids, done gives the folder", async () => {
  const h = await hostOffer({ clipx_recv_done: "/home/t/Pobrane/Pontra/2026-12-16_10-00-00-7" });
  assert.equal(h.clip.state.offers.length, 1);
  await h.clip.fetch(7);
  assert.deepEqual(h.calls.map((c) => c.cmd).slice(-1), ["clipx_recv_begin"]);
  assert.deepEqual(h.named("clipx_recv_begin"), [{ id: 7, files: HOST_FILES }]);
  assert.deepEqual(h.sent("files_get"), [{ t: "files_get", id: 7 }]);
  assert.equal(h.clip.state.offers.length, 0);

  h.clip.control({ t: "xfer", id: 7, dir: "from_host", state: "awaiting_host" });
  assert.equal(h.clip.state.transfers[0].state, "consent");
  h.clip.binText(JSON.stringify({ t: "blob", id: 3, kind: "file", size: 11, offer: 7, i: 1 }));
  h.clip.binBytes(new TextEncoder().encode("hello "));
  h.clip.binBytes(new TextEncoder().encode("world"));
  assert.equal(h.clip.state.transfers[0].done, 11);
  h.clip.binText(JSON.stringify({ t: "blob_end", id: 3, sha256: sha("hello world") }));
  h.clip.control({ t: "files_done", id: 7 });
  await drain();
  assert.deepEqual(h.named("clipx_recv_chunk"), [{ bytes: "hello world", headers: { "x-id": "7", "x-i": "1" } }]);
  assert.deepEqual(h.named("clipx_recv_file_end"), [{ id: 7, i: 1, sha256: sha("hello world") }]);
  assert.deepEqual(h.named("clipx_recv_done"), [{ id: 7 }]);
  const tr = h.clip.state.transfers[0];
  assert.equal(tr.state, "done");
  assert.deepEqual(tr.paths, ["/home/t/Pobrane/Pontra/2026-12-16_10-00-00-7"]);
  await h.clip.reveal(tr.paths[0]);
  assert.deepEqual(h.named("clipx_reveal"), [{ dir: tr.paths[0] }]);
});

test("the host's end may come before the last file's end: the receive is finished once both are in", async () => {
  const h = await hostOffer({ clipx_recv_done: "/home/t/Pobrane/Pontra/x" });
  await h.clip.fetch(7);
  h.clip.binText(JSON.stringify({ t: "blob", id: 3, kind: "file", size: 11, offer: 7, i: 1 }));
  h.clip.binBytes(new TextEncoder().encode("hello world"));
  // The control channel overtakes the clip-bin one.
  h.clip.control({ t: "files_done", id: 7 });
  await drain();
  assert.equal(h.named("clipx_recv_done").length, 0);
  assert.notEqual(h.clip.state.transfers[0].state, "done");
  h.clip.binText(JSON.stringify({ t: "blob_end", id: 3, sha256: sha("hello world") }));
  await drain();
  assert.deepEqual(h.calls.map((c) => c.cmd).filter((c) => c.startsWith("clipx_recv_")).slice(-2),
    ["clipx_recv_file_end", "clipx_recv_done"]);
  assert.equal(h.clip.state.transfers[0].state, "done");
  // An offer of folders only has no file to wait for.
  const f = harness({ clipx_recv_done: "/home/t/Pobrane/Pontra/y" });
  await f.clip.start(PERM);
  f.clip.control({ t: "files_offer", id: 8, files: [HOST_FILES[0]], total: 0, count: 0 });
  await f.clip.fetch(8);
  f.clip.control({ t: "files_done", id: 8 });
  await drain();
  assert.equal(f.clip.state.transfers[0].state, "done");
});

test("a failed step of a receive stops it on both sides with its code", async () => {
  const cases = [
    { name: "the digest", answers: { clipx_recv_file_end: () => Promise.reject("checksum") }, code: "checksum", tell: true },
    { name: "a chunk", answers: { clipx_recv_chunk: () => Promise.reject("write_error") }, code: "write_error", tell: true },
  ];
  for (const c of cases) {
    const h = await hostOffer(c.answers);
    await h.clip.fetch(7);
    h.clip.binText(JSON.stringify({ t: "blob", id: 3, kind: "file", size: 11, offer: 7, i: 1 }));
    h.clip.binBytes(new TextEncoder().encode("hello world"));
    h.clip.binText(JSON.stringify({ t: "blob_end", id: 3, sha256: "00" }));
    h.clip.control({ t: "files_done", id: 7 });
    await drain();
    assert.deepEqual(h.sent("files_cancel"), [{ t: "files_cancel", id: 7, reason: c.code }], c.name);
    assert.deepEqual(h.named("clipx_recv_cancel"), [{ id: 7 }], c.name);
    assert.equal(h.named("clipx_recv_done").length, 0, c.name);
    assert.equal(h.clip.state.transfers[0].error, c.code, c.name);
  }
  // The host refusing: removed here, nothing said back.
  const h = await hostOffer({});
  await h.clip.fetch(7);
  h.clip.control({ t: "files_cancel", id: 7, reason: "denied_by_host" });
  await drain();
  assert.deepEqual(h.named("clipx_recv_cancel"), [{ id: 7 }]);
  assert.equal(h.sent("files_cancel").length, 0);
  assert.equal(h.clip.state.transfers[0].error, "denied_by_host");
  // A begin the local side refuses: the host is never asked.
  const full = await hostOffer({ clipx_recv_begin: () => Promise.reject("no_space") });
  await full.clip.fetch(7);
  assert.equal(full.sent("files_get").length, 0);
  assert.equal(full.clip.state.transfers[0].error, "no_space");
});

test("Cancel stops a receive and an offer; a lost connection stops them all", async () => {
  const h = await hostOffer({ clipx_pick: 5, clipx_pick_list: [{ i: 0, path: "b", size: 1, dir: false }] });
  const down = await h.clip.fetch(7);
  h.clip.cancel(down);
  await drain();
  assert.deepEqual(h.sent("files_cancel"), [{ t: "files_cancel", id: 7, reason: "cancelled" }]);
  assert.deepEqual(h.named("clipx_recv_cancel"), [{ id: 7 }]);
  assert.equal(down.state, "cancelled");

  const up = await h.clip.offerLocal("pick");
  h.clip.control({ t: "files_offer", id: 8, files: HOST_FILES, total: 11, count: 1 });
  await h.clip.fetch(8);
  h.clip.lost();
  await drain();
  assert.equal(up.state, "cancelled");
  assert.deepEqual(h.named("clipx_pick_free"), [{ token: 5 }]);
  assert.deepEqual(h.named("clipx_recv_cancel"), [{ id: 7 }, { id: 8 }]);
});

test("an offer without names is listed but cannot be taken", async () => {
  const h = harness();
  await h.clip.start(PERM);
  h.clip.control({ t: "files_offer", id: 3, files: [], total: 99, count: 2, needs_approval: true });
  assert.equal(h.clip.state.offers[0].withheld, true);
  assert.equal(await h.clip.fetch(3), null);
  assert.equal(h.named("clipx_recv_begin").length, 0);
  h.clip.control({ t: "files_offer", id: 4, files: [{ i: "0", path: "x" }], total: 1, count: 1 });
  assert.equal(h.clip.state.offers.length, 1, "a malformed list is dropped");
});

test("a drag shows the drop area and a drop offers the dropped pick", async () => {
  const h = harness({ clipx_pick_list: [{ i: 0, path: "z.txt", size: 3, dir: false }] });
  await h.clip.start(PERM);
  h.clip.drag({ phase: "enter", token: null });
  assert.equal(h.clip.state.dragging, true);
  h.clip.drag({ phase: "drop", token: 6 });
  await drain();
  assert.equal(h.clip.state.dragging, false);
  assert.deepEqual(h.named("clipx_pick_list"), [{ token: 6 }]);
  assert.equal(h.sent("files_offer")[0].files[0].path, "z.txt");

  const refused = harness();
  await refused.clip.start({ ...PERM, files: false });
  refused.clip.drag({ phase: "enter", token: null });
  assert.equal(refused.clip.state.dragging, false);
  refused.clip.drag({ phase: "drop", token: 1 });
  await drain();
  assert.deepEqual(refused.named("clipx_pick_free"), [{ token: 1 }]);
});

test("offer entries keep the peers' four fields and refuse malformed ones", () => {
  assert.deepEqual(offerEntries([{ i: 0, path: "a", extra: 1 }]), [{ i: 0, path: "a", size: 0, dir: false }]);
  assert.equal(offerEntries([{ i: -1, path: "a" }]), null);
  assert.equal(offerEntries("x"), null);
});
