// The viewer's file manager without its screen: the host's folders over the control channel, the local ones
// through native commands, downloads of host items into a local folder and uploads of local items into a host
// folder. Downloads arrive as "fm" blobs on the clip-bin channel, one blob per segment; their bytes go to the native
// side in chunks of 512 KiB and each segment is closed with the host's SHA-256. Uploads are read natively 64 KiB at
// a time and sent the same way.
//
// deps: invoke(cmd, args), invokeRaw(cmd, bytes, headers), sendControl(msg), sendBinText(text), sendBinary(bytes),
// changed() after every change of the transfer list.

export const CHUNK_BYTES = 512 * 1024;
export const PIECE_BYTES = 8192;
// Entries per upload message: a longer list goes ahead in "fm_put_part" batches and its last batch in "fm_put".
export const PUT_BATCH = 1000;

// An upload list as the messages that announce it, in sending order.
export function putMessages(id, dir, files) {
  const out = [];
  let at = 0;
  for (; files.length - at > PUT_BATCH; at += PUT_BATCH) out.push({ t: "fm_put_part", id, files: files.slice(at, at + PUT_BATCH) });
  out.push({ t: "fm_put", id, dir, files: files.slice(at) });
  return out;
}

// The last part of a host path, split at "/" and "\".
export function baseName(path) {
  const parts = String(path).split(/[\\/]/).filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : String(path);
}

// Pieces gathered from the channel as one chunk.
export function joinBytes(parts, total) {
  const out = new Uint8Array(total);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// The bytes a blob gathered so far as one chunk, taken out of it at once; their sending waits its turn.
export function takeChunk(b) {
  const bytes = joinBytes(b.parts, b.pending);
  b.parts = [];
  b.pending = 0;
  return bytes;
}

export function fileManager(deps) {
  let nextId = 1;
  let nextBlob = 1;
  const requests = new Map(); // request id → { kind, resolve, reject, entries, transfer, ... }
  const downloads = new Map(); // transfer id (xid) → the download's request
  const transfers = [];
  let blob = null; // the open incoming blob
  // Every incoming message is handled after the ones before it, native calls included.
  let queue = Promise.resolve();
  const later = (fn) => {
    queue = queue.then(fn).catch(() => {});
    return queue;
  };

  const changed = () => deps.changed?.();
  const fail = (tr, code) => {
    tr.state = "error";
    tr.error = typeof code === "string" ? code : "err.unknown";
    changed();
  };
  // `dir`: the folder it goes into, on the host for an upload, here for a download.
  const newTransfer = (kind, name, dir) => {
    const tr = { id: nextId++, kind, name, dir, state: "waiting", done: 0, total: 0, error: null, paths: [] };
    transfers.push(tr);
    changed();
    return tr;
  };

  // `onConsent` runs when the host tells that the person at the computer is being asked first.
  function listRemote(path, onConsent) {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      requests.set(id, { kind: "list", resolve, reject, entries: [], onConsent });
      deps.sendControl({ t: "fm_list", id, path: path || "" });
    });
  }

  const listLocal = (path) => deps.invoke("fmx_list", { path: path || "" });

  // A change on the host (rename, new folder, delete), asked at the computer first unless permanent access
  // allows it: resolves with the host's "fm_ok", rejects with its error code.
  function change(msg, onConsent) {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      requests.set(id, { kind: "op", resolve, reject, onConsent });
      deps.sendControl({ ...msg, id });
    });
  }
  const rename = (path, name, onConsent) => change({ t: "fm_rename", path, name }, onConsent);
  const mkdir = (path, name, onConsent) => change({ t: "fm_mkdir", path, name }, onConsent);
  const remove = (paths, onConsent) => change({ t: "fm_delete", paths }, onConsent);

  // A host item into local folder `dir`: resumed from what an earlier attempt left in the staging folder.
  async function download(path, dir) {
    const tr = newTransfer("down", baseName(path), dir);
    const resumeKey = `krv.fm.${dir}\n${path}`;
    let have = {};
    const earlier = deps.storage?.get(resumeKey);
    if (Array.isArray(earlier)) {
      try {
        have = await deps.invoke("fmx_have", { dir, src: path, files: earlier });
      } catch {
        have = {};
      }
    }
    const req = { kind: "get", transfer: tr, dir, src: path, files: [], resumeKey };
    requests.set(tr.id, req);
    deps.sendControl({ t: "fm_get", id: tr.id, path, have });
    return tr;
  }

  // What the native side registered for sending, into host folder `dir`.
  async function put(tr, register, dir) {
    let pick;
    try {
      pick = await register();
    } catch (e) {
      fail(tr, e);
      return tr;
    }
    if (tr.name === "") {
      // Named by what was chosen: the one item, or how many.
      const top = pick.files.filter((f) => !String(f.path).includes("/"));
      tr.name = top.length === 1 ? top[0].path : String(top.length);
    }
    tr.total = pick.files.reduce((n, f) => n + (f.dir ? 0 : f.size), 0);
    tr.files = pick.files.filter((f) => !f.dir).map((f) => ({ path: String(f.path), size: Number(f.size) || 0 }));
    requests.set(tr.id, { kind: "put", transfer: tr, token: pick.token, files: pick.files });
    for (const m of putMessages(tr.id, dir, pick.files)) deps.sendControl(m);
    changed();
    return tr;
  }

  // Local paths into host folder `dir`.
  function upload(paths, dir) {
    const tr = newTransfer("up", paths.length === 1 ? baseName(paths[0]) : String(paths.length), dir);
    return put(tr, () => deps.invoke("fmx_send_begin", { paths }), dir);
  }

  // Files chosen in the system's file picker into host folder `dir`; nothing when the picker was closed.
  async function sendPicked(dir) {
    const token = await deps.invoke("clipx_pick");
    if (token === null || token === undefined) return null;
    const tr = newTransfer("up", "", dir);
    return put(tr, () => deps.invoke("fmx_send_pick", { pick: token }), dir);
  }

  function cancel(tr) {
    deps.sendControl({ t: "fm_cancel", id: tr.id });
    const req = requests.get(tr.id);
    requests.delete(tr.id);
    if (req && req.kind === "get") {
      // Given up: what arrived so far goes with its staging folder, and nothing is kept for a resume.
      const xid = req.xid;
      if (xid !== undefined) downloads.delete(xid);
      if (blob && blob.req === req) blob = null;
      deps.storage?.remove(req.resumeKey);
      later(async () => {
        if (xid !== undefined) await deps.invoke("fmx_recv_cancel", { id: xid }).catch(() => {});
        await deps.invoke("fmx_discard", { dir: req.dir, src: req.src });
      });
    }
    if (req && req.kind === "put") later(() => deps.invoke("fmx_send_free", { token: req.token }));
    tr.state = "cancelled";
    changed();
  }

  const reveal = (path) => deps.invoke("fmx_reveal", { path });

  // The connection is gone: every transfer stops; what a download staged stays for a later resume.
  function lost() {
    blob = null;
    for (const req of requests.values()) {
      if (req.kind === "list" || req.kind === "op") {
        req.reject("err.unknown");
        continue;
      }
      if (req.kind === "get" && req.xid !== undefined) later(() => deps.invoke("fmx_recv_cancel", { id: req.xid }));
      if (req.kind === "put") later(() => deps.invoke("fmx_send_free", { token: req.token }));
      req.transfer.state = "interrupted";
    }
    // Whatever was still under way was cut off with the connection, not stopped by anyone.
    for (const tr of transfers) {
      if (tr.state === "waiting" || tr.state === "consent" || tr.state === "running") tr.state = "interrupted";
    }
    requests.clear();
    downloads.clear();
    changed();
  }

  // --- the host's answers on the control channel ---

  async function onFiles(req, m) {
    req.files = [...req.files, ...(Array.isArray(m.files) ? m.files : [])];
    const at = Array.isArray(m.at) ? m.at : req.files.map(() => 0);
    req.transfer.total = req.files.reduce((n, f) => n + (f.dir ? 0 : f.size), 0);
    req.transfer.files = req.files.filter((f) => f && !f.dir).map((f) => ({ path: String(f.path), size: Number(f.size) || 0 }));
    req.transfer.done = req.files.reduce((n, f, k) => n + (f.dir ? 0 : Math.min(at[k] || 0, f.size)), 0);
    deps.storage?.set(req.resumeKey, req.files);
    try {
      await deps.invoke("fmx_recv_begin", { id: m.xid, dir: req.dir, src: req.src, files: req.files, at });
    } catch (e) {
      downloads.delete(m.xid);
      requests.delete(req.transfer.id);
      deps.sendControl({ t: "fm_cancel", id: req.transfer.id });
      return fail(req.transfer, e);
    }
    req.transfer.state = "running";
    changed();
  }

  async function onDone(req, m) {
    requests.delete(req.transfer.id);
    const tr = req.transfer;
    if (req.kind === "put") {
      await deps.invoke("fmx_send_free", { token: req.token }).catch(() => {});
      tr.state = "done";
      tr.done = tr.total;
      changed();
      return deps.finished?.(tr);
    }
    downloads.delete(req.xid);
    try {
      tr.paths = await deps.invoke("fmx_recv_done", { id: req.xid });
      tr.state = "done";
      deps.storage?.remove(req.resumeKey);
    } catch (e) {
      return fail(tr, e);
    }
    changed();
    deps.finished?.(tr);
  }

  async function onReady(req, m) {
    const tr = req.transfer;
    // The connection went while this waited its turn: the transfer stays as the loss left it.
    if (!requests.has(tr.id)) return;
    tr.state = "running";
    changed();
    const have = Array.isArray(m.have) ? m.have : [];
    for (const f of req.files) {
      if (f.dir || !requests.has(tr.id)) continue;
      const start = Math.min(Number(have[f.i]) || 0, f.size);
      tr.done += start;
      const id = nextBlob++;
      deps.sendBinText(JSON.stringify({ t: "blob", id, kind: "fm", size: f.size - start, offer: m.xid, i: f.i, at: start }));
      let offset = start;
      let first = true;
      while (offset < f.size || first) {
        const got = new Uint8Array(await deps.invoke("fmx_read", { token: req.token, i: f.i, offset, first }));
        first = false;
        if (!requests.has(tr.id)) return;
        for (let n = 0; n < got.length; n += PIECE_BYTES) deps.sendBinary(got.subarray(n, n + PIECE_BYTES));
        offset += got.length;
        tr.done += got.length;
        changed();
        if (got.length === 0) break;
      }
      const sha256 = await deps.invoke("fmx_read_sha", { token: req.token, i: f.i });
      deps.sendBinText(JSON.stringify({ t: "blob_end", id, sha256 }));
    }
  }

  function control(m) {
    const req = requests.get(m.id);
    if (!req) return;
    switch (m.t) {
      case "fm_ok":
        if (req.kind !== "op") return;
        requests.delete(m.id);
        return req.resolve({ path: typeof m.path === "string" ? m.path : null });
      case "fm_wait":
        if (req.transfer) {
          req.transfer.state = "consent";
          changed();
        } else {
          req.onConsent?.();
        }
        return;
      case "fm_part":
        if (req.kind === "list" && Array.isArray(m.entries)) req.entries.push(...m.entries);
        if (req.kind === "get" && Array.isArray(m.files)) req.files.push(...m.files);
        return;
      case "fm_list":
        requests.delete(m.id);
        return req.resolve({ path: m.path, parent: m.parent ?? null, entries: [...req.entries, ...(m.entries || [])], more: !!m.more });
      case "fm_err":
        if (req.kind === "list" || req.kind === "op") {
          requests.delete(m.id);
          return req.reject(m.code);
        }
        if (m.path) return; // one file of a download failed; the rest goes on
        requests.delete(m.id);
        if (req.kind === "get" && req.xid !== undefined) {
          downloads.delete(req.xid);
          later(() => deps.invoke("fmx_recv_cancel", { id: req.xid }));
        }
        if (req.kind === "put") later(() => deps.invoke("fmx_send_free", { token: req.token }));
        return later(() => fail(req.transfer, m.code));
      case "fm_files":
        // Known at once: the first blob may come before the native side has begun.
        req.xid = m.xid;
        downloads.set(m.xid, req);
        return later(() => onFiles(req, m));
      case "fm_ready":
        return later(() => onReady(req, m).catch((e) => fail(req.transfer, e)));
      case "fm_done":
        // The end comes on the control channel and can overtake the last segment on the data channel: a
        // download whose segment is still open ends once that segment has ended.
        if (req.kind === "get" && blob && blob.req === req) {
          req.doneAfterBlob = m;
          return;
        }
        return later(() => onDone(req, m));
      default:
    }
  }

  // --- the clip-bin channel ---

  async function send(b, bytes) {
    if (bytes.length) await deps.invokeRaw("fmx_recv_chunk", bytes, { "x-id": String(b.xid) });
  }

  function binText(text) {
    let m;
    try {
      m = JSON.parse(text);
    } catch {
      return;
    }
    if (!m || typeof m.t !== "string") return;
    if (m.t === "blob") {
      const req = m.kind === "fm" ? downloads.get(m.offer) : undefined;
      if (!req) {
        blob = null;
        return;
      }
      const b = { id: m.id, xid: m.offer, i: m.i, at: m.at || 0, req, parts: [], pending: 0, failed: null };
      blob = b;
      later(() => deps.invoke("fmx_seg", { id: b.xid, i: b.i, at: b.at }).catch((e) => (b.failed = e)));
    } else if ((m.t === "blob_end" || m.t === "blob_abort") && blob && blob.id === m.id) {
      const b = blob;
      blob = null;
      const finish = () => {
        const done = b.req.doneAfterBlob;
        if (!done) return;
        b.req.doneAfterBlob = null;
        later(() => (requests.has(b.req.transfer.id) ? onDone(b.req, done) : undefined));
      };
      if (m.t === "blob_abort") return finish();
      const rest = takeChunk(b);
      later(async () => {
        try {
          if (b.failed) throw b.failed;
          await send(b, rest);
          await deps.invoke("fmx_seg_end", { id: b.xid, at: b.at, sha256: String(m.sha256 || "") });
        } catch (e) {
          if (!downloads.has(b.xid)) return;
          downloads.delete(b.xid);
          requests.delete(b.req.transfer.id);
          deps.sendControl({ t: "fm_cancel", id: b.req.transfer.id });
          await deps.invoke("fmx_recv_cancel", { id: b.xid }).catch(() => {});
          fail(b.req.transfer, e);
        }
      });
      finish();
    }
  }

  function binBytes(bytes) {
    const b = blob;
    if (!b) return;
    b.parts.push(bytes.slice());
    b.pending += bytes.length;
    b.req.transfer.done += bytes.length;
    if (b.pending >= CHUNK_BYTES) {
      const bytes = takeChunk(b);
      later(async () => {
        if (b.failed) return;
        try {
          await send(b, bytes);
        } catch (e) {
          b.failed = e;
        }
        changed();
      });
    }
  }

  return { listRemote, listLocal, rename, mkdir, remove, download, upload, sendPicked, cancel, reveal, lost, control,
    binText, binBytes, transfers };
}

// Whether the host takes `name` for a new or renamed entry: not empty, "." or "..", no trailing dot or space, at
// most 255 bytes, no control characters and none of " * / : < > ? \ |.
export function validName(name) {
  if (typeof name !== "string" || name === "" || name === "." || name === "..") return false;
  if (name.endsWith(".") || name.endsWith(" ")) return false;
  if (new TextEncoder().encode(name).length > 255) return false;
  return !/[\u0000-\u001f\u007f-\u009f"*/:<>?\\|]/.test(name);
}

// The open change on the host's side of the panel: one at a time, shown in the remote pane as `edit`
// { kind: "rename" | "mkdir" | "delete", path, name, busy, consent, error }. view: get() the remote pane,
// set(patch) on it, refresh() its folder once a change is made.
export function remoteChanges(fm, view) {
  const setEdit = (edit) => view.set({ edit });
  const begin = (kind, entry) => {
    const path = kind === "mkdir" ? view.get().path : entry.path;
    setEdit({ kind, path, name: kind === "rename" ? entry.name : "", busy: false, consent: false, error: null });
  };
  const close = () => setEdit(null);
  async function submit(name) {
    const edit = view.get().edit;
    if (!edit || edit.busy) return;
    const given = String(name ?? "").trim();
    if (edit.kind !== "delete" && !validName(given)) {
      return setEdit({ ...edit, name: given, error: "err.fm_bad_name" });
    }
    setEdit({ ...edit, name: given, busy: true, consent: false, error: null });
    const asked = () => {
      const now = view.get().edit;
      if (now && now.busy) setEdit({ ...now, consent: true });
    };
    try {
      if (edit.kind === "rename") await fm.rename(edit.path, given, asked);
      else if (edit.kind === "mkdir") await fm.mkdir(edit.path, given, asked);
      else await fm.remove([edit.path], asked);
    } catch (e) {
      const now = view.get().edit;
      return setEdit({ ...(now || edit), busy: false, consent: false, error: typeof e === "string" ? e : "err.unknown" });
    }
    close();
    view.refresh();
  }
  return { begin, close, submit };
}
