// The page's side of the loopback bridge: requests with ids and replies in order, data-channel traffic by label,
// the decoded pictures as planar I420 frames and, while recording, the encoded frames. `socket` is WebSocket-like
// with binaryType "arraybuffer".
import { readEncodedFrame } from "./rec.js";

export const CHANNELS = ["control", "clip-bin", "lossless", "ptr"];

// A type-0 frame: 9 bytes of head (type, width, height little-endian), then the Y, U and V planes.
export function readVideoFrame(buffer) {
  const bytes = new Uint8Array(buffer);
  if (bytes.length < 9 || bytes[0] !== 0) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const width = view.getUint32(1, true);
  const height = view.getUint32(5, true);
  const cw = Math.floor((width + 1) / 2);
  const ch = Math.floor((height + 1) / 2);
  const ySize = width * height;
  const cSize = cw * ch;
  if (width === 0 || height === 0 || bytes.length !== 9 + ySize + 2 * cSize) return null;
  return {
    width,
    height,
    y: bytes.subarray(9, 9 + ySize),
    u: bytes.subarray(9 + ySize, 9 + ySize + cSize),
    v: bytes.subarray(9 + ySize + cSize),
  };
}

// Builds a type-0 frame (the tests' and the benchmark's feeder uses the same layout).
export function videoFrameBytes(width, height, y, u, v) {
  const out = new Uint8Array(9 + y.length + u.length + v.length);
  const view = new DataView(out.buffer);
  view.setUint32(1, width, true);
  view.setUint32(5, height, true);
  out.set(y, 9);
  out.set(u, 9 + y.length);
  out.set(v, 9 + y.length + u.length);
  return out;
}

// handlers: ice(candidate), state(name), track(kind), open(label), close(label), text(label, data),
// binary(label, bytes), frame(frame), encoded(frame), sent(label, n), closed().
export function bridgeClient(socket, handlers) {
  const waiting = [];
  let nextId = 1;
  let labels = [];
  let closed = false;
  socket.binaryType = "arraybuffer";

  const indexOf = (label) => labels.indexOf(label);
  const raw = (obj) => {
    if (!closed) socket.send(JSON.stringify(obj));
  };

  function request(op, members = {}) {
    return new Promise((resolve, reject) => {
      if (closed) return reject(new Error("bridge closed"));
      const id = nextId++;
      waiting.push({ id, resolve, reject });
      raw({ op, id, ...members });
    });
  }

  function onText(text) {
    let m;
    try {
      m = JSON.parse(text);
    } catch {
      return;
    }
    if (!m || typeof m !== "object") return;
    if (Object.hasOwn(m, "re")) {
      const at = waiting.findIndex((w) => w.id === m.re);
      if (at < 0) return;
      const [call] = waiting.splice(at, 1);
      if (Object.hasOwn(m, "err")) call.reject(new Error(String(m.err)));
      else call.resolve(m.ok);
      return;
    }
    const label = Number.isInteger(m.ch) ? labels[m.ch] : undefined;
    switch (m.ev) {
      case "ice":
        return handlers.ice?.(m.candidate);
      case "state":
        return handlers.state?.(m.state);
      case "track":
        return handlers.track?.(m.kind);
      case "dc_open":
        return label && handlers.open?.(label);
      case "dc_close":
        return label && handlers.close?.(label);
      case "dc_msg":
        return label && typeof m.data === "string" && handlers.text?.(label, m.data);
      case "dc_sent":
        return label && handlers.sent?.(label, m.n);
      default:
    }
  }

  function onBinary(buffer) {
    const bytes = new Uint8Array(buffer);
    if (bytes.length === 0) return;
    if (bytes[0] === 0) {
      const frame = readVideoFrame(buffer);
      if (frame) handlers.frame?.(frame);
      else raw({ op: "frame_ack" });
    } else if (bytes[0] === 1 && bytes.length >= 2) {
      const label = labels[bytes[1]];
      if (label) handlers.binary?.(label, bytes.subarray(2));
    } else if (bytes[0] === 2) {
      const frame = readEncodedFrame(bytes);
      if (frame) handlers.encoded?.(frame);
    }
  }

  socket.addEventListener("message", (e) => (typeof e.data === "string" ? onText(e.data) : onBinary(e.data)));
  socket.addEventListener("close", () => {
    if (closed) return;
    closed = true;
    for (const w of waiting.splice(0)) w.reject(new Error("bridge closed"));
    handlers.closed?.();
  });

  return {
    async offer(config, channels = CHANNELS) {
      labels = channels.filter((c) => typeof c === "string");
      const answer = await request("offer", { config, channels });
      return answer && typeof answer.sdp === "string" ? answer.sdp : "";
    },
    setLocal: (desc) => request("set_local", { desc }),
    setRemote: (desc) => request("set_remote", { desc }),
    addIce: (candidate) => request("add_ice", { candidate }),
    stats: () => request("stats"),
    // The encoded frames for a recording, on or off.
    record: (on) => request("record", { on }),
    // The level of the host's sound here, 0 to 100.
    volume: (v) => request("volume", { v }),
    // The technician's microphone on the connection's audio track, on or off.
    voice: (on) => request("voice", { on }),
    sendText(label, data) {
      const ch = indexOf(label);
      if (ch < 0) return false;
      raw({ op: "dc_text", ch, data });
      return true;
    },
    sendBinary(label, bytes) {
      const ch = indexOf(label);
      if (ch < 0 || closed) return false;
      const out = new Uint8Array(1 + bytes.length);
      out[0] = ch;
      out.set(bytes, 1);
      socket.send(out.buffer);
      return true;
    },
    frameAck: () => raw({ op: "frame_ack" }),
    close() {
      if (closed) return;
      closed = true;
      for (const w of waiting.splice(0)) w.reject(new Error("bridge closed"));
      try {
        socket.close();
      } catch {
        // Already closed.
      }
    },
    get closed() {
      return closed;
    },
  };
}
