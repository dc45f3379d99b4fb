// The viewer's recording of the remote screen: the host's agreement over the control channel, the bridge's
// encoded frames handed one at a time and in order to the native recorder, and the outcome for the status line.
// No DOM here; the page passes its command bridge, its control sender, the current loopback bridge and a clock.
//
// Phases: "idle", "asking" (the host's answer is awaited), "recording", "stopping" (the frames still queued are
// written and the recorder is closed). `error` is the reason of the last end that was not the person's own
// ("denied", "revoked" or a command's error text); `files` the paths the last recording wrote.

export const REC_QUEUE_FRAMES = 120;
export const REC_QUEUE_BYTES = 32 * 1024 * 1024;
export const KEY_ASK_MS = 1000;

// A type-2 frame of the bridge: type, flags (bit 0: key frame), the time stamp in microseconds as a 64-bit
// little-endian number, then the access unit. The time stamp is kept as decimal text (it may pass 2^53).
export function readEncodedFrame(buffer) {
  const bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
  if (bytes.length < 10 || bytes[0] !== 2) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const ts = (BigInt(view.getUint32(6, true)) << 32n) | BigInt(view.getUint32(2, true));
  return { key: (bytes[1] & 1) === 1, ts: ts.toString(), data: bytes.subarray(10) };
}

// The recording the status line offers to play: the first file of the last one, once it is written.
export function playableFile(state) {
  if (!state || state.phase !== "idle" || !Array.isArray(state.files)) return null;
  return state.files.find((p) => typeof p === "string" && p !== "") ?? null;
}

export function recorder({ invoke, invokeRaw, sendControl, bridge, changed = () => {}, now }) {
  const state = { phase: "idle", error: null, files: null };
  let name = "";
  let queue = [];
  let queuedBytes = 0;
  let skipping = false;
  let pushing = null;
  let lastKeyAsk = -Infinity;
  let turn = 0;

  const set = (patch) => {
    Object.assign(state, patch);
    changed();
  };
  const askKey = () => {
    if (now() - lastKeyAsk < KEY_ASK_MS) return;
    lastKeyAsk = now();
    sendControl({ t: "recording", on: true });
  };
  const switchBridge = async (on) => {
    try {
      await bridge()?.record(on);
    } catch {
      // The bridge is gone: it sends nothing more anyway.
    }
  };

  async function pump() {
    while (queue.length) {
      const f = queue.shift();
      queuedBytes -= f.data.length;
      let waiting;
      try {
        waiting = await invokeRaw("rec_push", f.data, { ts: f.ts });
      } catch (e) {
        queue = [];
        queuedBytes = 0;
        if (state.phase === "recording") {
          sendControl({ t: "recording", on: false });
          finish(e);
        }
        return;
      }
      // The recorder has no key frame yet: the host's encoder is asked for one.
      if (waiting === true && state.phase === "recording") askKey();
    }
  }
  function kick() {
    if (!pushing) pushing = pump().finally(() => (pushing = null));
  }

  async function begin(my) {
    try {
      await invoke("rec_start", { name });
    } catch (e) {
      if (my !== turn) return;
      sendControl({ t: "recording", on: false });
      return set({ phase: "idle", error: e });
    }
    if (my !== turn) {
      // Stopped or lost while the recorder was being made.
      await invoke("rec_stop").catch(() => []);
      return;
    }
    queue = [];
    queuedBytes = 0;
    skipping = false;
    set({ phase: "recording" });
    await switchBridge(true);
  }

  async function finish(error) {
    const my = ++turn;
    set({ phase: "stopping", error: error ?? null });
    await switchBridge(false);
    while (pushing) await pushing;
    let files = [];
    try {
      const list = await invoke("rec_stop");
      if (Array.isArray(list)) files = list.filter((p) => typeof p === "string");
    } catch {
      // Nothing was closed: the list stays empty.
    }
    if (my === turn) set({ phase: "idle", files });
  }

  return {
    state,
    // The person's Record button.
    start(baseName) {
      if (state.phase !== "idle") return;
      name = baseName;
      turn++;
      set({ phase: "asking", error: null, files: null });
      sendControl({ t: "recording", on: true });
    },
    // The person's Stop.
    stop() {
      if (state.phase === "asking") {
        turn++;
        sendControl({ t: "recording", on: false });
        return set({ phase: "idle" });
      }
      if (state.phase !== "recording") return;
      sendControl({ t: "recording", on: false });
      finish(null);
    },
    // The host's "recording" {on, accepted, reason}.
    answer(msg) {
      if (!msg.accepted) {
        const reason = msg.reason || "denied";
        if (state.phase === "asking") {
          turn++;
          return set({ phase: "idle", error: reason });
        }
        if (state.phase === "recording") finish(reason);
        return;
      }
      if (msg.on && state.phase === "asking") begin(turn);
    },
    // One type-2 frame of the bridge. A frame that does not fit cuts the stream back to the next key frame.
    frame(f) {
      if (state.phase !== "recording") return;
      if (skipping && !f.key) return;
      if (queue.length >= REC_QUEUE_FRAMES || queuedBytes + f.data.length > REC_QUEUE_BYTES) {
        skipping = true;
        askKey();
        return;
      }
      skipping = false;
      queue.push(f);
      queuedBytes += f.data.length;
      kick();
    },
    // The connection is gone: what was received is still written, then the recorder is closed.
    lost() {
      if (state.phase === "asking") {
        turn++;
        return set({ phase: "idle" });
      }
      if (state.phase === "recording") finish(null);
    },
    // Settles once nothing is being written or closed (the tests wait on it).
    async idle() {
      while (pushing || state.phase === "stopping") await (pushing || new Promise((r) => setTimeout(r, 5)));
    },
  };
}
