import { test } from "node:test";
import assert from "node:assert/strict";
import {
  CHUNK_BYTES, PIECE_BYTES, PUT_BATCH, baseName, fileManager, putMessages, remoteChanges, validName,
} from "../../web/assets/viewer/files.js";

// Native commands answered from a table of functions; every call is recorded.
function fakeNative(answers) {
  const calls = [];
  const call = async (cmd, args) => {
    calls.push({ cmd, args });
    const a = answers[cmd];
    if (a === undefined) return null;
    return typeof a === "function" ? a(args) : a;
  };
  return {
    calls,
    invoke: call,
    invokeRaw: (cmd, bytes, headers) => call(cmd, { bytes: bytes.length, headers }),
    named: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
  };
}

function manager(answers, extra = {}) {
  const native = fakeNative(answers);
  const control = [];
  const binText = [];
  const binary = [];
  const store = new Map();
  const fm = fileManager({
    invoke: native.invoke,
    invokeRaw: native.invokeRaw,
    sendControl: (m) => control.push(m),
    sendBinText: (t) => binText.push(JSON.parse(t)),
    sendBinary: (b) => binary.push(b.length),
    storage: { get: (k) => store.get(k) ?? null, set: (k, v) => store.set(k, v), remove: (k) => store.delete(k) },
    ...extra,
  });
  return { fm, native, control, binText, binary, store };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
async function drain() {
  for (let n = 0; n < 20; n++) await settle();
}

test("host names are cut at either separator", () => {
  assert.equal(baseName("/home/u/report.pdf"), "report.pdf");
  assert.equal(baseName("C:\\Users\\u\\Photos\\"), "Photos");
});

test("a host listing gathers its parts", async () => {
  const { fm, control } = manager({});
  const listed = fm.listRemote("/srv");
  assert.deepEqual(control[0], { t: "fm_list", id: 1, path: "/srv" });
  fm.control({ t: "fm_part", id: 1, entries: [{ name: "a" }] });
  fm.control({ t: "fm_list", id: 1, path: "/srv", parent: "/", entries: [{ name: "b" }], more: false });
  assert.deepEqual(await listed, { path: "/srv", parent: "/", entries: [{ name: "a" }, { name: "b" }], more: false });
  const refused = fm.listRemote("/root");
  fm.control({ t: "fm_err", id: 2, code: "access_denied" });
  await assert.rejects(refused, (e) => e === "access_denied");
});

test("a host listing tells when the person at the computer is asked first", async () => {
  const { fm } = manager({});
  let asked = 0;
  const listed = fm.listRemote("", () => (asked += 1));
  fm.control({ t: "fm_wait", id: 1 });
  assert.equal(asked, 1);
  fm.control({ t: "fm_wait", id: 9 });
  assert.equal(asked, 1, "another request's wait is not this listing's");
  fm.control({ t: "fm_list", id: 1, path: "/home/ola", parent: null, entries: [], more: false });
  assert.equal((await listed).path, "/home/ola");
  // Without a listener the wait is harmless.
  fm.listRemote("/x");
  fm.control({ t: "fm_wait", id: 2 });
});

test("a download stages every segment in 512 KiB chunks and ends with the final paths", async () => {
  const { fm, native, control, store } = manager({ fmx_recv_done: ["/dl/big.bin"] });
  const tr = await fm.download("/srv/big.bin", "/dl");
  assert.deepEqual(control.at(-1), { t: "fm_get", id: tr.id, path: "/srv/big.bin", have: {} });
  const files = [{ i: 0, path: "big.bin", size: CHUNK_BYTES * 2 + 10, dir: false }];
  fm.control({ t: "fm_files", id: tr.id, xid: 40, files, at: [0], skipped: 0 });
  // The blob may come before the native side has begun: nothing overtakes the begin.
  fm.binText(JSON.stringify({ t: "blob", id: 9, kind: "fm", size: files[0].size, offer: 40, i: 0, at: 0 }));
  for (let n = 0; n < files[0].size; n += PIECE_BYTES) fm.binBytes(new Uint8Array(Math.min(PIECE_BYTES, files[0].size - n)));
  fm.binText(JSON.stringify({ t: "blob_end", id: 9, sha256: "ab".repeat(32) }));
  fm.control({ t: "fm_done", id: tr.id, xid: 40 });
  await drain();
  assert.deepEqual(native.calls.map((c) => c.cmd),
    ["fmx_recv_begin", "fmx_seg", "fmx_recv_chunk", "fmx_recv_chunk", "fmx_recv_chunk", "fmx_seg_end", "fmx_recv_done"]);
  assert.deepEqual(native.named("fmx_recv_begin")[0], { id: 40, dir: "/dl", src: "/srv/big.bin", files, at: [0] });
  assert.deepEqual(native.named("fmx_recv_chunk").map((a) => a.bytes), [CHUNK_BYTES, CHUNK_BYTES, 10]);
  assert.deepEqual(native.named("fmx_recv_chunk")[0].headers, { "x-id": "40" });
  assert.deepEqual(native.named("fmx_seg_end")[0], { id: 40, at: 0, sha256: "ab".repeat(32) });
  assert.equal(tr.state, "done");
  assert.deepEqual(tr.paths, ["/dl/big.bin"]);
  assert.equal(store.size, 0, "a finished download leaves nothing to resume");
});

test("a download's end that overtakes its last segment waits for that segment", async () => {
  const { fm, native } = manager({ fmx_recv_done: ["/dl/big.bin"] });
  const tr = await fm.download("/srv/big.bin", "/dl");
  const files = [{ i: 0, path: "big.bin", size: 10, dir: false }];
  fm.control({ t: "fm_files", id: tr.id, xid: 41, files, at: [0], skipped: 0 });
  fm.binText(JSON.stringify({ t: "blob", id: 3, kind: "fm", size: 10, offer: 41, i: 0, at: 0 }));
  fm.binBytes(new Uint8Array(4));
  // The control channel's end arrives before the data channel's last bytes and the segment's end.
  fm.control({ t: "fm_done", id: tr.id, xid: 41 });
  await drain();
  assert.equal(native.named("fmx_recv_done").length, 0, "the download was finished with its segment still open");
  fm.binBytes(new Uint8Array(6));
  fm.binText(JSON.stringify({ t: "blob_end", id: 3, sha256: "cd".repeat(32) }));
  await drain();
  assert.deepEqual(native.calls.map((c) => c.cmd), ["fmx_recv_begin", "fmx_seg", "fmx_recv_chunk", "fmx_seg_end", "fmx_recv_done"]);
  assert.equal(tr.state, "done");
});

test("a download cut by the connection asks the staging folder what it holds the next time", async () => {
  const { fm, native, control, store } = manager({ fmx_have: { "big.bin": 1000 } });
  const first = await fm.download("/srv/big.bin", "/dl");
  const files = [{ i: 0, path: "big.bin", size: 5000, dir: false }];
  fm.control({ t: "fm_files", id: first.id, xid: 1, files, at: [0], skipped: 0 });
  await drain();
  fm.lost();
  await drain();
  assert.deepEqual(native.named("fmx_recv_cancel"), [{ id: 1 }]);
  assert.equal(native.named("fmx_discard").length, 0);
  assert.ok(store.size === 1);
  const again = await fm.download("/srv/big.bin", "/dl");
  assert.deepEqual(native.named("fmx_have")[0], { dir: "/dl", src: "/srv/big.bin", files });
  assert.deepEqual(control.at(-1), { t: "fm_get", id: again.id, path: "/srv/big.bin", have: { "big.bin": 1000 } });
});

test("a refused segment stops the download and tells the host", async () => {
  const { fm, native, control } = manager({ fmx_seg_end: () => Promise.reject("checksum") });
  const tr = await fm.download("/srv/f", "/dl");
  fm.control({ t: "fm_files", id: tr.id, xid: 3, files: [{ i: 0, path: "f", size: 4, dir: false }], at: [0] });
  fm.binText(JSON.stringify({ t: "blob", id: 1, kind: "fm", size: 4, offer: 3, i: 0, at: 0 }));
  fm.binBytes(new Uint8Array(4));
  fm.binText(JSON.stringify({ t: "blob_end", id: 1, sha256: "00" }));
  await drain();
  assert.equal(tr.state, "error");
  assert.equal(tr.error, "checksum");
  assert.deepEqual(control.at(-1), { t: "fm_cancel", id: tr.id });
  assert.deepEqual(native.named("fmx_recv_cancel"), [{ id: 3 }]);
});

test("an upload sends each file from the host's offset in blobs closed by the native digest", async () => {
  const reads = [];
  const data = { 1: 70000 };
  const { fm, native, control, binText, binary } = manager({
    fmx_send_begin: { token: 5, files: [{ i: 0, path: "Up", size: 0, dir: true }, { i: 1, path: "Up/f", size: 70000, dir: false }] },
    fmx_read: (a) => {
      reads.push([a.offset, a.first]);
      return new Uint8Array(Math.max(0, Math.min(65536, data[a.i] - a.offset))).buffer;
    },
    fmx_read_sha: "cd".repeat(32),
  });
  const tr = await fm.upload(["/home/t/Up"], "/srv/in");
  assert.deepEqual(control.at(-1), { t: "fm_put", id: tr.id, dir: "/srv/in",
    files: [{ i: 0, path: "Up", size: 0, dir: true }, { i: 1, path: "Up/f", size: 70000, dir: false }] });
  fm.control({ t: "fm_ready", id: tr.id, xid: 77, have: [0, 1000] });
  await drain();
  assert.deepEqual(binText[0], { t: "blob", id: 1, kind: "fm", size: 69000, offer: 77, i: 1, at: 1000 });
  assert.deepEqual(reads, [[1000, true], [66536, false]]);
  assert.equal(binary.reduce((n, b) => n + b, 0), 69000);
  assert.ok(binary.every((b) => b <= PIECE_BYTES));
  assert.deepEqual(binText[1], { t: "blob_end", id: 1, sha256: "cd".repeat(32) });
  fm.control({ t: "fm_done", id: tr.id, xid: 77, names: ["Up"], count: 2 });
  await drain();
  assert.deepEqual(native.named("fmx_send_free"), [{ token: 5 }]);
  assert.equal(tr.state, "done");
});

test("a finished transfer names its folder once it is done, so the pane that shows it lists it anew", async () => {
  const finished = [];
  const { fm } = manager({
    fmx_send_begin: { token: 3, files: [{ i: 0, path: "a.txt", size: 0, dir: false }] },
    fmx_recv_done: ["/dl/b.bin"],
  }, { finished: (tr) => finished.push([tr.kind, tr.dir, tr.state]) });
  const up = await fm.upload(["/home/t/a.txt"], "/srv/in");
  const down = await fm.download("/srv/b.bin", "/dl");
  fm.control({ t: "fm_ready", id: up.id, xid: 1, have: [0] });
  await drain();
  assert.deepEqual(finished, [], "nothing is finished before the host says so");
  fm.control({ t: "fm_done", id: up.id, xid: 1, names: ["a.txt"], count: 1 });
  fm.control({ t: "fm_files", id: down.id, xid: 2, files: [{ i: 0, path: "b.bin", size: 0, dir: false }], at: [0], skipped: 0 });
  fm.control({ t: "fm_done", id: down.id, xid: 2 });
  await drain();
  assert.deepEqual(finished, [["up", "/srv/in", "done"], ["down", "/dl", "done"]]);
});

test("a registration refused natively is the transfer's error", async () => {
  const { fm, control } = manager({ fmx_send_begin: () => Promise.reject("too_many") });
  const tr = await fm.upload(["/big"], "/srv");
  assert.equal(tr.state, "error");
  assert.equal(tr.error, "too_many");
  assert.equal(control.length, 0);
});

test("a lost connection stops every transfer and keeps what a download staged", async () => {
  const { fm, native } = manager({ fmx_send_begin: { token: 8, files: [{ i: 0, path: "f", size: 1, dir: false }] } });
  const down = await fm.download("/srv/a", "/dl");
  fm.control({ t: "fm_files", id: down.id, xid: 6, files: [{ i: 0, path: "a", size: 3, dir: false }], at: [0] });
  const up = await fm.upload(["/home/t/f"], "/srv");
  const listing = assert.rejects(fm.listRemote("/srv"));
  fm.lost();
  await drain();
  await listing;
  assert.deepEqual(native.named("fmx_recv_cancel"), [{ id: 6 }]);
  assert.deepEqual(native.named("fmx_send_free"), [{ token: 8 }]);
  // Cut off with the connection, not stopped by anyone; a late answer of the host does not bring it back.
  assert.equal(down.state, "interrupted");
  assert.equal(up.state, "interrupted");
  fm.control({ t: "fm_ready", id: down.id, have: [0] });
  fm.control({ t: "fm_done", id: down.id, xid: 6 });
  await drain();
  assert.equal(native.named("fmx_recv_done").length, 0);
  assert.equal(down.state, "interrupted");
});

test("a download given up removes what it staged and is not resumed", async () => {
  const { fm, native, control, store } = manager({});
  // Before the host named its files, and after.
  for (const named of [false, true]) {
    const tr = await fm.download("/srv/big.bin", "/dl");
    if (named) fm.control({ t: "fm_files", id: tr.id, xid: 9, files: [{ i: 0, path: "big.bin", size: 50, dir: false }], at: [0] });
    await drain();
    fm.cancel(tr);
    await drain();
    assert.deepEqual(control.at(-1), { t: "fm_cancel", id: tr.id });
    assert.equal(tr.state, "cancelled");
  }
  assert.deepEqual(native.named("fmx_recv_cancel"), [{ id: 9 }]);
  assert.deepEqual(native.named("fmx_discard"), [{ dir: "/dl", src: "/srv/big.bin" }, { dir: "/dl", src: "/srv/big.bin" }]);
  // The discard follows the receive's cancel.
  const order = native.calls.map((c) => c.cmd).filter((c) => c === "fmx_recv_cancel" || c === "fmx_discard");
  assert.deepEqual(order, ["fmx_discard", "fmx_recv_cancel", "fmx_discard"]);
  assert.equal(store.size, 0);
});

test("a long upload list goes ahead in parts and ends with fm_put", () => {
  const entries = (n) => Array.from({ length: n }, (_, i) => ({ i, path: `f${i}`, size: 1, dir: false }));
  for (const [n, parts] of [[1, 0], [PUT_BATCH, 0], [PUT_BATCH + 1, 1], [2 * PUT_BATCH + 5, 2]]) {
    const msgs = putMessages(7, "/srv", entries(n));
    assert.equal(msgs.length, parts + 1, `${n} entries`);
    assert.ok(msgs.slice(0, -1).every((m) => m.t === "fm_put_part" && m.id === 7 && m.files.length === PUT_BATCH && !("dir" in m)));
    const last = msgs.at(-1);
    assert.equal(last.t, "fm_put");
    assert.equal(last.dir, "/srv");
    assert.ok(last.files.length >= 1 && last.files.length <= PUT_BATCH);
    assert.deepEqual(msgs.flatMap((m) => m.files).map((f) => f.i), entries(n).map((f) => f.i), "every entry once, in order");
  }
});

test("files chosen in the picker are registered by their pick and sent", async () => {
  const files = [{ i: 0, path: "d", size: 0, dir: true }, { i: 1, path: "d/a.txt", size: 4, dir: false }];
  const { fm, native, control } = manager({ clipx_pick: 31, fmx_send_pick: { token: 5, files } });
  const tr = await fm.sendPicked("/srv/in");
  assert.deepEqual(native.named("fmx_send_pick"), [{ pick: 31 }]);
  assert.deepEqual(control.at(-1), { t: "fm_put", id: tr.id, dir: "/srv/in", files });
  assert.equal(tr.name, "d");
  assert.equal(tr.total, 4);
  // A closed picker sends nothing.
  const closed = manager({ clipx_pick: null });
  assert.equal(await closed.fm.sendPicked("/srv/in"), null);
  assert.equal(closed.control.length, 0);
  assert.equal(closed.fm.transfers.length, 0);
});

test("rename, new folder and delete wait for the host's answer, asked at the computer first", async () => {
  const { fm, control } = manager({});
  const cases = [
    [() => fm.rename("/srv/a.txt", "b.txt", asked), { t: "fm_rename", path: "/srv/a.txt", name: "b.txt" }, { path: "/srv/b.txt" }],
    [() => fm.mkdir("/srv", "Nowy", asked), { t: "fm_mkdir", path: "/srv", name: "Nowy" }, { path: "/srv/Nowy" }],
    [() => fm.remove(["/srv/x", "/srv/y"], asked), { t: "fm_delete", paths: ["/srv/x", "/srv/y"] }, {}],
  ];
  let consents = 0;
  function asked() {
    consents++;
  }
  for (const [start, sent, answer] of cases) {
    const done = start();
    const m = control.at(-1);
    assert.deepEqual({ ...m, id: undefined }, { ...sent, id: undefined });
    fm.control({ t: "fm_wait", id: m.id });
    fm.control({ t: "fm_ok", id: m.id, ...answer });
    assert.deepEqual(await done, { path: answer.path ?? null });
  }
  assert.equal(consents, 3);
  const refused = fm.remove(["/srv/x"]);
  fm.control({ t: "fm_err", id: control.at(-1).id, code: "denied" });
  await assert.rejects(refused, (e) => e === "denied");
  // An answer to a request that has none waiting does nothing.
  fm.control({ t: "fm_ok", id: 999 });
});

test("a new or changed name is refused on the page as the host would refuse it, and nothing is sent", async () => {
  const cases = [
    ["raport.pdf", true], ["Zdjęcia 2026", true], ["ż".repeat(127), true],
    ["", false], [".", false], ["..", false], ["a.", false], ["a ", false], ["a:b", false], ["a?b", false],
    ["a*b", false], ["a<b", false], ["a>b", false], ["a|b", false], ['a"b', false], ["a/b", false], ["a\\b", false],
    ["a\u0001b", false], ["a\u007fb", false], ["a\u0085b", false], ["x".repeat(256), false], ["ż".repeat(128), false],
  ];
  for (const [name, ok] of cases) assert.equal(validName(name), ok, JSON.stringify(name));
  let sent = 0;
  let edit = { kind: "mkdir", path: "/home/ola", name: "", busy: false, consent: false, error: null };
  const view = { get: () => ({ edit, path: "/home/ola" }), set: (p) => (edit = p.edit), refresh() {} };
  const changes = remoteChanges({ mkdir: async () => sent++, rename: async () => sent++, remove: async () => sent++ }, view);
  await changes.submit("Nowy: folder");
  assert.equal(edit.error, "err.fm_bad_name");
  assert.equal(sent, 0);
});
