// The host's pointer drawn by the viewer itself ("cursor_mode" "local"): the host names its pointer shapes, the
// picture's CSS cursor takes the current one, scaled as the picture is, with its hotspot scaled the same way.
// A shape wider or taller than 128 px cannot be a CSS cursor, so the page falls back to the host drawing its
// pointer into the picture ("image").

export const CURSOR_KEY = "krv.cursor";
export const CURSOR_MODES = ["local", "image", "hidden"];
export const CURSOR_MAX_PX = 128;
const MAX_SHAPES = 64;

export function initialCursorMode(stored) {
  return CURSOR_MODES.includes(stored) ? stored : "local";
}

// The size and hotspot of a shape shown at `scale` (shown picture pixels per host pixel), in whole CSS pixels,
// the hotspot kept inside the image; null when the shape is too big for a CSS cursor or has no size.
export function cursorFit(shape, scale) {
  if (!shape || !(shape.w > 0) || !(shape.h > 0)) return null;
  if (shape.w > CURSOR_MAX_PX || shape.h > CURSOR_MAX_PX) return null;
  let s = Number.isFinite(scale) && scale > 0 ? scale : 1;
  // A picture shown larger than the host's screen would make the shape too big: it stops at 128 px.
  s = Math.min(s, CURSOR_MAX_PX / shape.w, CURSOR_MAX_PX / shape.h);
  const w = Math.max(1, Math.round(shape.w * s));
  const h = Math.max(1, Math.round(shape.h * s));
  const hx = Math.min(w - 1, Math.max(0, Math.round(shape.hx * s)));
  const hy = Math.min(h - 1, Math.max(0, Math.round(shape.hy * s)));
  return { w, h, hx, hy };
}

// The CSS value for an image URL and a fitted shape.
export function cursorCss(url, fit) {
  return `url("${url}") ${fit.hx} ${fit.hy}, auto`;
}

// The shapes the host has sent in this session (at most 64; the oldest goes first) and the one it names now.
export function cursorShapes() {
  const shapes = new Map();
  let current = null;
  return {
    add(shape) {
      shapes.delete(shape.id);
      shapes.set(shape.id, shape);
      while (shapes.size > MAX_SHAPES) shapes.delete(shapes.keys().next().value);
    },
    name(id) {
      current = id;
    },
    current: () => (current !== null && shapes.has(current) ? shapes.get(current) : null),
    clear() {
      shapes.clear();
      current = null;
    },
  };
}

// The shape's PNG redrawn at the fitted size as a data URL (only the page calls this: it needs the DOM).
export function scaledCursorUrl(shape, fit) {
  return new Promise((resolve) => {
    const img = new Image();
    img.addEventListener("load", () => {
      const canvas = document.createElement("canvas");
      canvas.width = fit.w;
      canvas.height = fit.h;
      const ctx = canvas.getContext("2d");
      ctx.imageSmoothingQuality = "high";
      ctx.drawImage(img, 0, 0, fit.w, fit.h);
      resolve(canvas.toDataURL("image/png"));
    });
    img.addEventListener("error", () => resolve(null));
    img.src = "data:image/png;base64," + shape.png;
  });
}
