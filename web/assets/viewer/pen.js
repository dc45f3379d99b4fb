// The technician's pen: a left-button stroke over the picture goes to the host as "draw" messages. Strokes are
// numbered 1, 2, 3 … for the life of the window; points are fractions of the picture with four decimals,
// clamped once the stroke has started, and a point closer than 0.001 to the last one on both axes is skipped.
// Points wait at most 40 ms, or go at once when 64 are waiting; the release sends what is left with `end` true.

export const PEN_WAIT_MS = 40;
export const PEN_MAX_POINTS = 64;
export const PEN_MIN_STEP = 0.001;

const round4 = (v) => Math.round(v * 10000) / 10000;
const clamp01 = (v) => Math.min(1, Math.max(0, v));
const inside = (v) => Number.isFinite(v) && v >= 0 && v <= 1;

// The pen is offered while the host lists "draw" and the session's draw permission is not off.
export function penAvailable(caps, perm) {
  return Array.isArray(caps) && caps.includes("draw") && !!perm && perm.draw !== false;
}

// `send(msg)` puts one "draw" message on the control channel. Timers are injectable for tests.
export function penStrokes(send, { setTimer = setTimeout, clearTimer = clearTimeout } = {}) {
  let next = 1;
  let stroke = null;

  function flush(end) {
    if (!stroke) return;
    if (stroke.timer !== null) {
      clearTimer(stroke.timer);
      stroke.timer = null;
    }
    if (stroke.buf.length === 0 && !end) return;
    const msg = { t: "draw", id: stroke.id, pts: stroke.buf };
    if (end) msg.end = true;
    stroke.buf = [];
    send(msg);
  }

  function add(x, y) {
    const p = [round4(clamp01(x)), round4(clamp01(y))];
    const last = stroke.last;
    if (last && Math.abs(p[0] - last[0]) < PEN_MIN_STEP && Math.abs(p[1] - last[1]) < PEN_MIN_STEP) return;
    stroke.last = p;
    stroke.buf.push(p);
    if (stroke.buf.length >= PEN_MAX_POINTS) flush(false);
    else if (stroke.timer === null) stroke.timer = setTimer(() => {
      if (stroke) {
        stroke.timer = null;
        flush(false);
      }
    }, PEN_WAIT_MS);
  }

  return {
    // A press at (x, y), unclamped fractions of the picture: a stroke starts only inside it. Whether it started.
    start(x, y) {
      if (stroke) this.end();
      if (!inside(x) || !inside(y)) return false;
      stroke = { id: next++, buf: [], last: null, timer: null };
      add(x, y);
      return true;
    },
    move(x, y) {
      if (stroke && Number.isFinite(x) && Number.isFinite(y)) add(x, y);
    },
    // The release, or the pen taken away mid-stroke: the rest goes with `end` true.
    end() {
      if (!stroke) return;
      flush(true);
      stroke = null;
    },
    drawing: () => stroke !== null,
  };
}
