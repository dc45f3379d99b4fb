// What a drawing overlay shows: the strokes a viewer draws on this computer's screens, each held 3 s after its
// last piece arrived and then faded out. A stroke's points are fractions of the whole drawing space; "vp"
// [ox, oy, sx, sy] says which part of it this overlay's monitor covers, so a point lands at
// ((x − ox) / sx, (y − oy) / sy) of the overlay.

export const INK_HOLD_MS = 3000;
export const INK_FADE_MS = 500;

const finite = (v) => typeof v === "number" && Number.isFinite(v);

// A point in overlay pixels of a `width` × `height` overlay, or null when the point or "vp" is unusable.
export function mapPoint(pt, vp, width, height) {
  if (!Array.isArray(pt) || !finite(pt[0]) || !finite(pt[1])) return null;
  if (!Array.isArray(vp) || vp.length !== 4 || !vp.every(finite) || vp[2] <= 0 || vp[3] <= 0) return null;
  const [ox, oy, sx, sy] = vp;
  return { x: ((pt[0] - ox) / sx) * width, y: ((pt[1] - oy) / sy) * height };
}

// How visible a stroke is `age` ms after its last piece: 1 while held, then down to 0 over the fade.
export function inkAlpha(age) {
  if (age <= INK_HOLD_MS) return 1;
  return Math.max(0, 1 - (age - INK_HOLD_MS) / INK_FADE_MS);
}

// The strokes of one overlay. Pieces of one stroke (same session and id) join into one line.
export function inkModel() {
  const strokes = new Map();
  return {
    add(stroke, now) {
      if (!stroke || typeof stroke !== "object" || !Array.isArray(stroke.pts)) return;
      const key = `${stroke.session}\u0000${stroke.id}`;
      let s = strokes.get(key);
      if (!s) {
        s = { name: typeof stroke.name === "string" ? stroke.name : "", pts: [], vp: stroke.vp, last: now };
        strokes.set(key, s);
      }
      for (const p of stroke.pts) if (Array.isArray(p) && finite(p[0]) && finite(p[1])) s.pts.push([p[0], p[1]]);
      s.vp = stroke.vp;
      s.last = now;
    },
    // The strokes still visible at `now`, each with its alpha; faded ones are dropped.
    visible(now) {
      const out = [];
      for (const [key, s] of strokes) {
        const alpha = inkAlpha(now - s.last);
        if (alpha <= 0 || s.pts.length === 0) {
          if (alpha <= 0) strokes.delete(key);
          continue;
        }
        out.push({ name: s.name, pts: s.pts, vp: s.vp, alpha });
      }
      return out;
    },
    empty(now) {
      return this.visible(now).length === 0;
    },
  };
}
