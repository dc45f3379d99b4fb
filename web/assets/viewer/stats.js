// The page's own video figures: "vstats" from two samples of the bridge's statistics, the quality request from the
// menu's choice, and the frame counters that the picture fills.

const round1 = (v) => Math.round(v * 10) / 10;

// The inbound video object of a "stats" answer, or null.
export function inboundOf(report) {
  if (!Array.isArray(report)) return null;
  return report.find((o) => o && o.type === "inbound-rtp" && o.kind === "video") || null;
}

// A sample: the inbound counters at time `at` (milliseconds).
export function sampleOf(report, at) {
  const s = inboundOf(report);
  if (!s) return null;
  const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
  return {
    at,
    decoded: num(s.framesDecoded) ?? 0,
    dropped: num(s.framesDropped) ?? 0,
    received: num(s.framesReceived),
    decodeTime: num(s.totalDecodeTime) ?? 0,
    jbDelay: num(s.jitterBufferDelay),
    jbEmitted: num(s.jitterBufferEmittedCount),
    lost: num(s.packetsLost),
    nack: num(s.nackCount),
    pli: num(s.pliCount),
    freezes: num(s.freezeCount),
  };
}

// The report between two samples, or null when they lie less than 0.5 s apart or a count went back.
export function vstats(prev, cur) {
  if (!prev || !cur) return null;
  const dt = (cur.at - prev.at) / 1000;
  if (!(dt >= 0.5)) return null;
  const decoded = cur.decoded - prev.decoded;
  const dropped = cur.dropped - prev.dropped;
  if (decoded < 0 || dropped < 0) return null;
  const msg = { t: "vstats", dec_fps: round1(decoded / dt), drop_s: round1(dropped / dt) };
  msg.dec_ms = decoded > 0 ? round1(((cur.decodeTime - prev.decodeTime) * 1000) / decoded) : null;
  if (cur.received !== undefined && prev.received !== undefined && cur.received >= prev.received) {
    msg.recv_fps = round1((cur.received - prev.received) / dt);
  }
  const emitted = cur.jbEmitted !== undefined && prev.jbEmitted !== undefined ? cur.jbEmitted - prev.jbEmitted : 0;
  msg.jb_ms = emitted > 0 ? round1(((cur.jbDelay - prev.jbDelay) * 1000) / emitted) : null;
  for (const key of ["lost", "nack", "pli", "freezes"]) {
    if (cur[key] !== undefined && cur[key] >= 0) msg[key] = Math.floor(cur[key]);
  }
  return msg;
}

export const QUALITY_MODES = ["auto", "original", "best", "balanced", "speed"];

// The "quality" request for the menu's choice {mode, maxFps, kbps, scale}; unchosen fields stay out.
export function qualityMsg(choice, caps = []) {
  const msg = { t: "quality" };
  const mode = choice.mode;
  if (mode === "original") {
    Object.assign(msg, { mode: "best", lossless: true, scale: 1 });
  } else if (mode) {
    msg.mode = mode;
    if (mode === "best" && caps.includes("lossless")) Object.assign(msg, { lossless: true, scale: 1 });
  }
  if (Number.isInteger(choice.maxFps) && choice.maxFps > 0) msg.max_fps = choice.maxFps;
  if (Number.isInteger(choice.kbps) && choice.kbps > 0) msg.max_bitrate = choice.kbps * 1000;
  if (msg.scale === undefined && typeof choice.scale === "number" && choice.scale > 0) msg.scale = choice.scale;
  return msg;
}

// The mode the page starts with: the address's "q" when it is one of ours, else the stored one, else "auto".
export function initialQuality(q, stored) {
  if (QUALITY_MODES.includes(q)) return q;
  if (QUALITY_MODES.includes(stored)) return stored;
  return "auto";
}

// Frames drawn and their drawing time, fed by the picture's observers; `rate(now)` gives frames per second and
// milliseconds per frame since the last call.
export function frameCounter() {
  let frames = 0;
  let busy = 0;
  let since = null;
  return {
    drawn(ms) {
      frames++;
      busy += ms;
    },
    total: () => frames,
    busyMs: () => busy,
    rate(now) {
      if (since === null) {
        since = { at: now, frames, busy };
        return null;
      }
      const dt = (now - since.at) / 1000;
      const n = frames - since.frames;
      const out = { fps: dt > 0 ? round1(n / dt) : 0, ms: n > 0 ? round1((busy - since.busy) / n) : 0 };
      since = { at: now, frames, busy };
      return out;
    },
  };
}

// The page's quality monitor: from the "vstats" reports (one a second) it judges the session poor when, over the
// last POOR_WINDOW reports, the picture froze three times or more, on average five or more frames a second were
// dropped, or 300 or more packets were lost. `feed` gives the reason the first time, and null otherwise.
export const POOR_WINDOW = 20;
export function qualityMonitor() {
  let recent = [];
  let judged = false;
  return {
    feed(msg) {
      if (judged || !msg || msg.t !== "vstats") return null;
      recent = [...recent, msg].slice(-POOR_WINDOW);
      if (recent.length < POOR_WINDOW) return null;
      const first = recent[0];
      const last = recent[recent.length - 1];
      const grew = (key) => (Number.isFinite(first[key]) && Number.isFinite(last[key]) ? last[key] - first[key] : 0);
      const drops = recent.reduce((sum, m) => sum + (Number.isFinite(m.drop_s) ? m.drop_s : 0), 0) / recent.length;
      let reason = null;
      if (grew("freezes") >= 3) reason = `freezes: ${grew("freezes")} in ${POOR_WINDOW} s`;
      else if (drops >= 5) reason = `dropped frames: ${round1(drops)}/s`;
      else if (grew("lost") >= 300) reason = `lost packets: ${grew("lost")} in ${POOR_WINDOW} s`;
      if (reason) judged = true;
      return reason;
    },
  };
}
