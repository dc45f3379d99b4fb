// The viewer's half of the signalling protocol over a WebSocket-like object the caller hands in (send, close,
// addEventListener). Time is explicit: the page calls `tick(now)` once a second.

export const PING_EVERY_MS = 25000;
export const SILENT_LIMIT_MS = 60000;

export function registerMsg({ id, key, name, app, pub }) {
  const msg = { t: "register", v: 1, id: id ?? null, key, name, os: "linux", app };
  if (typeof pub === "string" && pub) msg.pub = pub;
  msg.role = "viewer";
  return msg;
}

// The invitation's PIN goes to the server beside the invitation it belongs to, never alone.
export function connectMsg({ target, message, invite, pin }) {
  const msg = { t: "connect", target };
  if (typeof message === "string" && message) msg.message = message;
  if (typeof invite === "string" && invite) {
    msg.invite = invite;
    if (typeof pin === "string" && pin) msg.pin = pin;
  }
  return msg;
}

// The service's trusted-device tokens: a fixed prefix, then 16 to 128 letters, digits, "-" or "_".
export const isTrustedToken = (token) => typeof token === "string" && /^krv_t_[A-Za-z0-9_-]{16,128}$/.test(token);

// The device's answer when the service asks it to prove a token: the token with the signature and its time.
export function proofMsg(token, proof) {
  if (!isTrustedToken(token) || !proof || typeof proof.sig !== "string" || !Number.isSafeInteger(proof.ts)) return null;
  return { t: "proof", token, sig: proof.sig, ts: proof.ts };
}

// Reads one signalling text: an object with a string "t", or the array form; null for anything else.
export function readSignal(text) {
  let m;
  try {
    m = JSON.parse(text);
  } catch {
    return null;
  }
  if (Array.isArray(m)) {
    const fields = {
      registered: ["id", "turn", "alias"],
      connecting: ["session", "target", "host_pub", "turn"],
      signal: ["session", "data"],
      accepted: ["session"],
      bye: ["session", "reason"],
      error: ["code", "msg"],
      ping: [],
      pong: [],
      prove: ["token"],
    }[m[0]];
    if (!fields) return null;
    const out = { t: m[0] };
    fields.forEach((f, i) => {
      if (m[i + 1] !== undefined) out[f] = m[i + 1];
    });
    return out;
  }
  if (!m || typeof m !== "object" || typeof m.t !== "string") return null;
  return m;
}

// `handlers.message(msg)` for every frame but ping and pong, `handlers.closed(reason)` once: "conn.server_lost"
// after 60 s without a frame or when the socket closes. `clock()` gives the page's time in milliseconds.
export function signalClient(socket, handlers, clock) {
  let lastRx = clock();
  let lastPing = lastRx;
  let done = false;

  const send = (msg) => {
    if (!done) socket.send(JSON.stringify(msg));
  };
  const finish = (reason) => {
    if (done) return;
    done = true;
    try {
      socket.close();
    } catch {
      // Already closed.
    }
    handlers.closed(reason);
  };

  socket.addEventListener("message", (e) => {
    if (typeof e.data !== "string") return;
    lastRx = clock();
    const msg = readSignal(e.data);
    if (!msg) return;
    if (msg.t === "ping") return send({ t: "pong" });
    if (msg.t === "pong") return;
    handlers.message(msg);
  });
  socket.addEventListener("close", () => finish("conn.server_lost"));

  return {
    send,
    register: (identity) => send(registerMsg(identity)),
    connect: (args) => send(connectMsg(args)),
    signal: (session, data) => send({ t: "signal", session, data }),
    bye: (session, reason) => send({ t: "bye", session, reason }),
    tick(at) {
      if (done) return;
      if (at - lastRx >= SILENT_LIMIT_MS) return finish("conn.server_lost");
      if (at - lastPing >= PING_EVERY_MS) {
        lastPing = at;
        send({ t: "ping" });
      }
    },
    close() {
      done = true;
      try {
        socket.close();
      } catch {
        // Already closed.
      }
    },
    get closed() {
      return done;
    },
  };
}
