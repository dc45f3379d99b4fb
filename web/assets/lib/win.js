// The shell's built-in window operations a page may call, over an `invoke` the page passes in. Sizes and
// positions are physical pixels.

export function windowOps(invoke) {
  return {
    setSize: (width, height) => invoke("plugin:window|set_size", { width, height }),
    setPosition: (x, y) => invoke("plugin:window|set_position", { x, y }),
    close: () => invoke("plugin:window|close", {}),
    focus: () => invoke("plugin:window|set_focus", {}),
    setTitle: (title) => invoke("plugin:window|set_title", { title }),
    scaleFactor: () => invoke("plugin:window|scale_factor", {}),
    primaryMonitor: () => invoke("plugin:window|primary_monitor", {}),
    emit: (event, payload = null) => invoke("plugin:event|emit", { event, payload }),
  };
}

export const DRAWER = { bar: { width: 360, height: 56 }, open: { width: 440, height: 680 } };
// A row the collapsed bar grows by for each thing it must keep in sight (the microphone on, the session recorded).
export const BAR_ROW = 44;

// Where the consent window goes: the collapsed bar, with `rows` rows more, at the top centre of the monitor, the
// open drawer centred on it; both sizes times the scale factor.
export function drawerGeometry(kind, monitor, scale, rows = 0) {
  const s = Number(scale) > 0 ? Number(scale) : 1;
  const bar = kind === "bar";
  const base = DRAWER[bar ? "bar" : "open"];
  const width = Math.round(base.width * s);
  const height = Math.round((base.height + (bar ? rows * BAR_ROW : 0)) * s);
  const mx = monitor?.position?.x ?? 0;
  const my = monitor?.position?.y ?? 0;
  const mw = monitor?.size?.width ?? width;
  const mh = monitor?.size?.height ?? height;
  const x = mx + Math.round((mw - width) / 2);
  const y = bar ? my : my + Math.max(0, Math.round((mh - height) / 2));
  return { width, height, x, y };
}

// Room a window manager's title bar takes above a window, in logical pixels.
export const FRAME_ALLOWANCE = 48;

// A window sized to content of `width` × `height` logical pixels: no taller than the monitor's work area leaves
// room for (its title bar included), centred in that area; physical pixels.
export function contentGeometry(width, height, monitor, scale) {
  const s = Number(scale) > 0 ? Number(scale) : 1;
  const area = monitor?.work_area ?? monitor ?? {};
  const ax = area.position?.x ?? 0;
  const ay = area.position?.y ?? 0;
  const w = Math.round(Math.max(1, Math.ceil(Number(width) || 0)) * s);
  const wanted = Math.round(Math.max(1, Math.ceil(Number(height) || 0)) * s);
  const frame = Math.round(FRAME_ALLOWANCE * s);
  const aw = area.size?.width ?? w;
  const ah = area.size?.height ?? wanted + frame;
  const h = Math.max(1, Math.min(wanted, ah - frame));
  return { width: w, height: h, x: ax + Math.max(0, Math.round((aw - w) / 2)), y: ay + Math.max(0, Math.round((ah - h - frame) / 2)) };
}

export const POPUP_MAX = { width: 380, height: 320 };

// The help pop-up's size for content of `width` × `height` logical pixels: whole pixels, at most 380 × 320,
// times the scale factor (the shell takes physical pixels).
export function popupSize(width, height, scale) {
  const s = Number(scale) > 0 ? Number(scale) : 1;
  const w = Math.min(POPUP_MAX.width, Math.max(1, Math.ceil(Number(width) || 0)));
  const h = Math.min(POPUP_MAX.height, Math.max(1, Math.ceil(Number(height) || 0)));
  return { width: Math.round(w * s), height: Math.round(h * s) };
}
