// The viewer's clipboard without its screen: text and pictures both ways, this computer's files offered to the host
// (copied, chosen in a dialog or dropped on the window) and served from native reads when the host fetches them,
// and the host's copied files received through the native receive commands. Pictures travel as "image" blobs and
// files as "file" blobs on the clip-bin channel.
//
// deps: invoke(cmd, args), invokeRaw(cmd, bytes, headers), sendControl(msg), sendBinText(text), sendBinary(bytes),
// changed() after every change of what the screen shows, later(fn, ms) for the delayed steps (setTimeout).

import { CHUNK_BYTES, PIECE_BYTES, takeChunk } from "./files.js";
import { clipFailure } from "../lib/errors.js";

// Offer ids of this page start apart from the host's own counter, so a cancel names one transfer only.
export const OFFER_ID_BASE = 0x80000000;
export const OFFERS_SHOWN = 8;
const OFFER_DELAY_MS = 1500;
const AUTOGET_DELAY_MS = 500;

// The clipboard's failure texts as keys live with the other error texts.
export { clipFailure };

export async function sha256Hex(bytes) {
  const digest = new Uint8Array(await globalThis.crypto.subtle.digest("SHA-256", bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

const isCount = (v) => Number.isInteger(v) && v >= 0;
// The entries of an offer as the peers speak them; null when one is malformed.
export function offerEntries(list) {
  if (!Array.isArray(list)) return null;
  const out = [];
  for (const e of list) {
    if (!e || typeof e !== "object" || !isCount(e.i) || typeof e.path !== "string") return null;
    out.push({ i: e.i, path: e.path, size: isCount(e.size) ? e.size : 0, dir: e.dir === true });
  }
  return out;
}

// A short name for a list of entries: the one top-level name, or their number.
function listName(entries) {
  const tops = [...new Set(entries.map((e) => e.path.split("/")[0]))];
  return tops.length === 1 ? tops[0] : String(tops.length);
}
const fileBytes = (entries) => entries.reduce((n, e) => n + (e.dir ? 0 : e.size), 0);

export function clipboard(deps) {
  const later = deps.later || ((fn, ms) => setTimeout(fn, ms));
  const sha256 = deps.sha256 || sha256Hex;
  let nextOffer = OFFER_ID_BASE;
  let nextBlob = 1;
  const s = {
    perm: null,
    host: { send: true, receive: true }, // the host's directions
    own: { send: true, receive: true }, // this viewer's wish
    offers: [], // the host's copied files: { id, files, total, count, withheld }
    transfers: [], // as the file manager's: { id, kind "down"/"up", name, state, done, total, error, paths }
    notice: null, // the last clipboard failure
    dragging: false,
    picking: false, // a listing or dialog of this side is open: its buttons wait
  };
  const jobs = new Map(); // transfer id → { tr, files, token, stop }
  let changedFlag = true; // the local clipboard may have changed since it was last read
  let lastStamp = null;
  let lastText = null;
  let lastImage = null;
  let demo = { offer: false, autoget: false };
  let blob = null;
  let queue = Promise.resolve();
  const inTurn = (fn) => {
    queue = queue.then(fn).catch(() => {});
    return queue;
  };
  const changed = () => deps.changed?.();

  const canSendClip = () => !!s.perm?.clipboard && s.host.receive && s.own.send;
  const canTakeClip = () => !!s.perm?.clipboard && s.own.receive;
  const canOffer = () => !!s.perm?.files && s.host.receive;

  const newTransfer = (id, kind, name, total) => {
    const tr = { id, kind, name, state: "waiting", done: 0, total, error: null, paths: [] };
    s.transfers.push(tr);
    changed();
    return tr;
  };
  const fail = (tr, code) => {
    tr.state = "error";
    tr.error = typeof code === "string" ? code : "err.unknown";
    changed();
  };
  const notify = (code) => {
    s.notice = code;
    changed();
  };

  function sendPolicy() {
    deps.sendControl({ t: "clip_policy", send: s.own.send, receive: s.own.receive });
  }

  // The session is authorised: the wishes go to the host and the local clipboard counts as new.
  async function start(perm) {
    s.perm = perm;
    changedFlag = true;
    sendPolicy();
    changed();
    const d = await deps.invoke("clipx_demo").catch(() => null);
    if (d && typeof d === "object") demo = { offer: d.offer === true, autoget: d.autoget === true };
    if (demo.offer) later(() => offerLocal("clipboard").catch(() => {}), OFFER_DELAY_MS);
  }
  function setPerm(perm) {
    s.perm = perm;
    changed();
  }
  function setOwn(patch) {
    s.own = { ...s.own, ...patch };
    sendPolicy();
    if (patch.send) changedFlag = true;
    changed();
  }

  // The window lost focus: what is copied meanwhile goes out at the next focus.
  function blur() {
    changedFlag = true;
  }

  // The window gained focus: a changed local text or picture goes to the host.
  function focus() {
    return inTurn(async () => {
      if (!canSendClip()) return;
      const stamp = await deps.invoke("clipx_stamp").catch(() => null);
      const fresh = stamp === null ? changedFlag : stamp !== lastStamp;
      lastStamp = stamp;
      if (!fresh) return;
      changedFlag = false;
      const text = await deps.invoke("clip_read").catch(() => null);
      if (typeof text === "string" && text !== "" && text !== lastText) {
        lastText = text;
        deps.sendControl({ t: "clip", text });
      }
      let png;
      try {
        png = new Uint8Array(await deps.invoke("clipx_image_get"));
      } catch (e) {
        return notify(e);
      }
      if (!png.length) return;
      const digest = await sha256(png);
      if (digest === lastImage) return;
      lastImage = digest;
      const id = nextBlob++;
      deps.sendBinText(JSON.stringify({ t: "blob", id, kind: "image", size: png.length }));
      for (let n = 0; n < png.length; n += PIECE_BYTES) deps.sendBinary(png.subarray(n, n + PIECE_BYTES));
      deps.sendBinText(JSON.stringify({ t: "blob_end", id, sha256: digest }));
    });
  }

  // --- this computer's files to the host ---

  // source "clipboard" (the copied files), "pick" (the dialog) or "drop" with the drop's pick token.
  async function offerLocal(source, dropped = null) {
    if (!canOffer() || (s.picking && source !== "drop")) return null;
    s.picking = true;
    changed();
    try {
      return await offerFrom(source, dropped);
    } finally {
      s.picking = false;
      changed();
    }
  }
  async function offerFrom(source, dropped) {
    let token = null;
    let entries;
    try {
      if (source === "clipboard") {
        entries = await deps.invoke("clipx_files");
      } else {
        token = source === "pick" ? await deps.invoke("clipx_pick") : dropped;
        if (token === null || token === undefined) return null;
        entries = await deps.invoke("clipx_pick_list", { token });
      }
    } catch (e) {
      if (token !== null) deps.invoke("clipx_pick_free", { token }).catch(() => {});
      notify(e);
      return null;
    }
    const files = offerEntries(entries) || [];
    if (!files.length) {
      if (token !== null) deps.invoke("clipx_pick_free", { token }).catch(() => {});
      notify("nothing");
      return null;
    }
    const id = nextOffer++;
    const tr = newTransfer(id, "up", listName(files), fileBytes(files));
    jobs.set(id, { tr, files, token, stop: false, blob: null });
    deps.sendControl({ t: "files_offer", id, files });
    return tr;
  }

  const freePick = (job) => {
    if (job.token !== null) deps.invoke("clipx_pick_free", { token: job.token }).catch(() => {});
  };

  // The host fetches offer `id`: every file in order, read natively, closed with its digest.
  async function serve(job) {
    const { tr } = job;
    const tokenArg = { token: job.token };
    tr.state = "running";
    changed();
    for (const f of job.files) {
      if (f.dir) continue;
      const id = nextBlob++;
      job.blob = id;
      deps.sendBinText(JSON.stringify({ t: "blob", id, kind: "file", size: f.size, offer: tr.id, i: f.i }));
      let offset = 0;
      while (offset < f.size) {
        let got;
        try {
          got = new Uint8Array(await deps.invoke("clipx_read", { i: f.i, offset, ...tokenArg }));
        } catch (e) {
          if (job.stop) return;
          return abort(job, e);
        }
        if (job.stop) return;
        if (!got.length) return abort(job, "read_error"); // the file shrank since it was offered
        for (let n = 0; n < got.length; n += PIECE_BYTES) deps.sendBinary(got.subarray(n, n + PIECE_BYTES));
        offset += got.length;
        tr.done += got.length;
        changed();
      }
      const sha256 = await deps.invoke("clipx_read_sha", { i: f.i, ...tokenArg });
      if (job.stop) return;
      deps.sendBinText(JSON.stringify({ t: "blob_end", id, sha256 }));
      job.blob = null;
    }
    jobs.delete(tr.id);
    freePick(job);
    tr.state = "done";
    tr.done = tr.total;
    changed();
  }
  // The blob being sent, if any, is abandoned.
  function stopBlob(job) {
    if (job.blob) deps.sendBinText(JSON.stringify({ t: "blob_abort", id: job.blob }));
    job.blob = null;
  }
  function abort(job, code) {
    stopBlob(job);
    deps.sendControl({ t: "files_cancel", id: job.tr.id, reason: typeof code === "string" ? code : "read_error" });
    jobs.delete(job.tr.id);
    freePick(job);
    fail(job.tr, code);
  }

  // --- the host's copied files ---

  function onOffer(m) {
    if (!isCount(m.id)) return;
    const files = offerEntries(m.files);
    if (!files) return;
    const offer = {
      id: m.id,
      files,
      total: isCount(m.total) ? m.total : fileBytes(files),
      count: isCount(m.count) ? m.count : files.filter((e) => !e.dir).length,
      withheld: m.needs_approval === true || files.length === 0,
    };
    s.offers = [...s.offers.filter((o) => o.id !== m.id), offer].slice(-OFFERS_SHOWN);
    changed();
    if (demo.autoget && s.offers.length === 1 && !offer.withheld) later(() => fetch(offer.id), AUTOGET_DELAY_MS);
  }

  // Takes the host's offer `id`: the native receive is open before the host is asked, so no byte finds it missing.
  // An offer without names cannot be placed: the native receive needs every item's path before the first byte.
  async function fetch(id) {
    const offer = s.offers.find((o) => o.id === id);
    if (!offer || offer.withheld) return null;
    s.offers = s.offers.filter((o) => o.id !== id);
    const tr = newTransfer(id, "down", listName(offer.files), offer.total);
    try {
      await deps.invoke("clipx_recv_begin", { id, files: offer.files });
    } catch (e) {
      fail(tr, e);
      return tr;
    }
    // The files still to end: "files_done" comes on the control channel, each file's end on the clip-bin one, and
    // the two channels keep no order between them.
    const open = new Set(offer.files.filter((e) => !e.dir).map((e) => e.i));
    jobs.set(id, { tr, files: offer.files, token: null, stop: false, blob: null, open, hostDone: false });
    deps.sendControl({ t: "files_get", id });
    return tr;
  }
  function dismiss(id) {
    s.offers = s.offers.filter((o) => o.id !== id);
    changed();
  }

  // A receive that failed or was stopped: the host hears it, the native side removes what arrived.
  function dropReceive(job, code, tell) {
    jobs.delete(job.tr.id);
    job.stop = true;
    if (blob && blob.job === job) blob = null;
    if (tell) deps.sendControl({ t: "files_cancel", id: job.tr.id, reason: typeof code === "string" ? code : "cancelled" });
    inTurn(() => deps.invoke("clipx_recv_cancel", { id: job.tr.id }));
  }

  function cancel(tr) {
    const job = jobs.get(tr.id);
    if (!job || job.tr !== tr) return;
    job.stop = true;
    if (tr.kind === "down") dropReceive(job, "cancelled", true);
    else {
      jobs.delete(tr.id);
      stopBlob(job);
      deps.sendControl({ t: "files_cancel", id: tr.id, reason: "cancelled" });
      freePick(job);
    }
    tr.state = "cancelled";
    changed();
  }

  const reveal = (dir) => deps.invoke("clipx_reveal", { dir });

  async function finish(job) {
    if (jobs.get(job.tr.id) !== job) return;
    jobs.delete(job.tr.id);
    try {
      const dir = await deps.invoke("clipx_recv_done", { id: job.tr.id });
      job.tr.paths = typeof dir === "string" ? [dir] : [];
      job.tr.state = "done";
      job.tr.done = job.tr.total;
      changed();
    } catch (e) {
      fail(job.tr, e);
    }
  }

  function control(m) {
    switch (m.t) {
      case "clip":
        if (typeof m.text !== "string" || !canTakeClip()) return;
        lastText = m.text;
        inTurn(() => deps.invoke("clip_write", { text: m.text }).then(() => s.notice && notify(null), (e) => notify(clipFailure(e))));
        return;
      case "clip_policy":
        s.host = { send: m.send !== false, receive: m.receive !== false };
        changed();
        return;
      case "files_offer":
        return onOffer(m);
      case "files_get": {
        const job = jobs.get(m.id);
        // Served beside the queue: a long send does not hold the host's text or a receive back.
        if (job && job.tr.kind === "up" && job.tr.state === "waiting") serve(job).catch((e) => abort(job, e));
        return;
      }
      case "xfer": {
        const job = jobs.get(m.id);
        if (job && m.state === "awaiting_host") {
          job.tr.state = "consent";
          changed();
        }
        return;
      }
      case "files_done": {
        const job = jobs.get(m.id);
        if (!job || job.tr.kind !== "down") return;
        job.hostDone = true;
        if (job.open.size === 0) inTurn(() => finish(job));
        return;
      }
      case "files_cancel": {
        if (s.offers.some((o) => o.id === m.id)) dismiss(m.id);
        const job = jobs.get(m.id);
        if (!job) return;
        const reason = typeof m.reason === "string" ? m.reason : "cancelled";
        if (job.tr.kind === "down") dropReceive(job, reason, false);
        else {
          job.stop = true;
          jobs.delete(m.id);
          freePick(job);
        }
        if (reason === "cancelled" || reason === "revoked") {
          job.tr.state = "cancelled";
          job.tr.error = reason === "revoked" ? reason : null;
          changed();
        } else fail(job.tr, reason);
        return;
      }
      default:
    }
  }

  // --- the clip-bin channel ---

  const chunk = (b, bytes) =>
    bytes.length ? deps.invokeRaw("clipx_recv_chunk", bytes, { "x-id": String(b.job.tr.id), "x-i": String(b.i) }) : null;

  function binText(text) {
    let m;
    try {
      m = JSON.parse(text);
    } catch {
      return;
    }
    if (!m || typeof m.t !== "string") return;
    if (m.t === "blob") {
      blob = null;
      if (m.kind === "image" && isCount(m.size) && canTakeClip()) blob = { id: m.id, image: true, parts: [], pending: 0 };
      if (m.kind === "file") {
        const job = jobs.get(m.offer);
        if (job && job.tr.kind === "down" && isCount(m.i)) {
          blob = { id: m.id, job, i: m.i, parts: [], pending: 0, failed: null };
          job.tr.state = "running";
          changed();
        }
      }
      return;
    }
    if ((m.t !== "blob_end" && m.t !== "blob_abort") || !blob || blob.id !== m.id) return;
    const b = blob;
    blob = null;
    if (m.t === "blob_abort") return;
    const rest = takeChunk(b);
    const digest = String(m.sha256 || "");
    if (b.image) return inTurn(() => placeImage(rest, digest));
    inTurn(async () => {
      if (b.job.stop) return;
      try {
        if (b.failed) throw b.failed;
        await chunk(b, rest);
        await deps.invoke("clipx_recv_file_end", { id: b.job.tr.id, i: b.i, sha256: digest });
        b.job.open.delete(b.i);
        if (b.job.hostDone && b.job.open.size === 0) await finish(b.job);
      } catch (e) {
        if (b.job.stop) return;
        dropReceive(b.job, e, true);
        fail(b.job.tr, e);
      }
    });
  }

  async function placeImage(bytes, digest) {
    if ((await sha256(bytes)) !== digest.toLowerCase()) return;
    try {
      await deps.invokeRaw("clipx_image_set", bytes, {});
      notify(null);
    } catch (e) {
      return notify(e);
    }
    // The picture as the clipboard now gives it back, so it does not return to the host at the next focus.
    const back = new Uint8Array(await deps.invoke("clipx_image_get").catch(() => new ArrayBuffer(0)));
    if (back.length) lastImage = await sha256(back);
  }

  function binBytes(bytes) {
    const b = blob;
    if (!b) return;
    b.parts.push(bytes.slice());
    b.pending += bytes.length;
    if (b.image) return;
    b.job.tr.done += bytes.length;
    if (b.pending >= CHUNK_BYTES) {
      const part = takeChunk(b);
      inTurn(async () => {
        if (b.failed || b.job.stop) return;
        try {
          await chunk(b, part);
        } catch (e) {
          b.failed = e;
        }
        changed();
      });
    }
  }

  // A drag over the window: "enter" and "leave" show and hide the drop area; a drop offers what was dropped.
  function drag(ev) {
    if (!ev || typeof ev.phase !== "string") return;
    s.dragging = ev.phase === "enter" && canOffer();
    changed();
    if (ev.phase === "drop" && isCount(ev.token)) {
      if (canOffer()) offerLocal("drop", ev.token).catch(() => {});
      else deps.invoke("clipx_pick_free", { token: ev.token }).catch(() => {});
    }
  }

  // The connection is gone: every transfer stops, received parts are removed, picks freed.
  function lost() {
    blob = null;
    for (const job of jobs.values()) {
      job.stop = true;
      if (job.tr.kind === "down") inTurn(() => deps.invoke("clipx_recv_cancel", { id: job.tr.id }));
      else freePick(job);
      job.tr.state = "cancelled";
    }
    jobs.clear();
    s.offers = [];
    s.perm = null;
    s.dragging = false;
    changed();
  }

  return { state: s, start, setPerm, setOwn, focus, blur, offerLocal, fetch, dismiss, cancel, reveal, control, binText, binBytes, drag, lost,
    canOffer, canSendClip, canTakeClip };
}
