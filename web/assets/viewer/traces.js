// What a viewer session leaves behind on this computer: its own journal (start, recordings, end) written through
// `journal_append`, and the small picture of the target's screen that the main window shows beside the recent
// connection (3 s after the picture goes live, then every 15 s, unless turned off). In fullscreen the desktop's
// shortcuts go to the remote computer and the pointer's screen is asked for.

import { thumbsOn } from "../lib/thumbs.js";

export const THUMB_FIRST_MS = 3000;
export const THUMB_EVERY_MS = 15000;
export const THUMB_W = 320;
export const THUMB_H = 200;

// The session's journal name parts: the session id when the server gave one, else the target, and the start in ms.
export function journalKey(session, target, started) {
  return { session: String(session || target || "s"), started: Math.max(0, Math.floor(Number(started) || 0)) };
}

// `deps`: invoke, target, grab() → Promise of JPEG bytes (Uint8Array) or null, storage, and timer seams.
export function sessionTraces(deps) {
  const { invoke, target, grab, storage } = deps;
  const setTimer = deps.setTimer || setTimeout;
  const clearTimer = deps.clearTimer || clearTimeout;
  const now = deps.now || Date.now;
  let key = null;
  let timer = null;
  let ended = true;
  // Appends go out one after another, so the journal keeps their order.
  let chain = Promise.resolve();
  const append = (entries, head = {}) => {
    if (!key) return chain;
    const args = { ...key, head, entries };
    chain = chain.then(() => invoke("journal_append", args)).catch(() => {});
    return chain;
  };

  const saveThumb = async () => {
    timer = null;
    if (ended) return;
    if (thumbsOn(storage)) {
      const bytes = await grab().catch(() => null);
      if (bytes && bytes.length >= 2 && !ended) {
        await invoke("thumb_save", { target, jpeg: Array.from(bytes) }).catch(() => {});
      }
    }
    if (!ended) timer = setTimer(saveThumb, THUMB_EVERY_MS);
  };

  return {
    // The picture went live for the session `session` (the server's id) with `head` facts for the journal.
    live(session, head) {
      if (!ended) return;
      ended = false;
      const started = now();
      key = journalKey(session, target, started);
      append([{ k: "start", t: started }], { target, ...head });
      timer = setTimer(saveThumb, THUMB_FIRST_MS);
    },
    recorded(files) {
      const list = (Array.isArray(files) ? files : []).filter((p) => typeof p === "string" && p !== "");
      if (list.length) append([{ k: "recording", t: now(), files: list }]);
    },
    report(fields) {
      append([{ k: "report", t: now(), ...fields }]);
    },
    end(reason) {
      if (ended) return chain;
      ended = true;
      if (timer !== null) clearTimer(timer);
      timer = null;
      const done = append([{ k: "end", t: now(), reason: typeof reason === "string" ? reason : null }]);
      key = null;
      return done;
    },
  };
}

// A picture of `source` (a canvas) scaled into 320 by 200 as JPEG bytes.
export async function grabCanvas(source) {
  if (!source || !source.width || !source.height) return null;
  const c = document.createElement("canvas");
  c.width = THUMB_W;
  c.height = THUMB_H;
  const g = c.getContext("2d");
  g.fillStyle = "#000";
  g.fillRect(0, 0, THUMB_W, THUMB_H);
  const s = Math.min(THUMB_W / source.width, THUMB_H / source.height);
  const w = source.width * s;
  const h = source.height * s;
  g.drawImage(source, (THUMB_W - w) / 2, (THUMB_H - h) / 2, w, h);
  const blob = await new Promise((resolve) => c.toBlob(resolve, "image/jpeg", 0.7));
  return blob ? new Uint8Array(await blob.arrayBuffer()) : null;
}

// Fullscreen: the desktop's own shortcuts are captured for the remote side while it lasts, and the pointer's
// screen is asked for so the page can place itself; leaving gives the shortcuts back.
export function fullscreenKeys(invoke, doc = document) {
  let on = false;
  const sync = async () => {
    const want = !!doc.fullscreenElement;
    if (want === on) return;
    on = want;
    await invoke("capture_keys", { on }).catch(() => {});
    if (on) await invoke("cursor_screen").catch(() => null);
  };
  doc.addEventListener("fullscreenchange", sync);
  return { sync, release: () => on && invoke("capture_keys", { on: (on = false) }).catch(() => {}) };
}
