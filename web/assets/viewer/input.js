// The technician's mouse and keyboard as the host's input messages. Positions are fractions of the shown picture
// (the letterboxed area inside the element), clamped to 0..1 and rounded to four decimals.

const MODS = [
  ["shiftKey", "Shift"],
  ["ctrlKey", "Control"],
  ["altKey", "Alt"],
  ["metaKey", "Meta"],
];

const round4 = (v) => Math.round(v * 10000) / 10000;
const clamp01 = (v) => Math.min(1, Math.max(0, v));

// The picture's place inside an element of `box` {left, top, width, height} when it keeps its aspect ratio.
export function letterbox(box, picW, picH) {
  if (!picW || !picH || !box.width || !box.height) return { left: box.left, top: box.top, width: box.width, height: box.height };
  const scale = Math.min(box.width / picW, box.height / picH);
  const width = picW * scale;
  const height = picH * scale;
  return { left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2, width, height };
}

export function pointerFraction(clientX, clientY, box, picW, picH) {
  const area = letterbox(box, picW, picH);
  const x = area.width > 0 ? (clientX - area.left) / area.width : 0;
  const y = area.height > 0 ? (clientY - area.top) / area.height : 0;
  return { x: round4(clamp01(x)), y: round4(clamp01(y)) };
}

// deltaMode 0 pixels, 1 lines (× 40), 2 pages (× 800); null when nothing is left after rounding.
export function wheelMsg(deltaX, deltaY, deltaMode) {
  const factor = deltaMode === 1 ? 40 : deltaMode === 2 ? 800 : 1;
  const dx = Math.round(deltaX * factor) || 0;
  const dy = Math.round(deltaY * factor) || 0;
  if (dx === 0 && dy === 0) return null;
  return { t: "wh", dx, dy };
}

export function modsOf(event) {
  return MODS.filter(([flag]) => event[flag]).map(([, name]) => name);
}

// "kd" with the held modifiers, "ku" with none; null for a key without a physical code.
export function keyMsg(down, event) {
  const code = event.code;
  if (typeof code !== "string" || code === "" || code === "Unidentified") return null;
  return down ? { t: "kd", code, mods: modsOf(event) } : { t: "ku", code, mods: [] };
}

// What goes out on which channel. `send(channel, msg)` with channel "control" or "ptr"; `ptrOpen()` tells whether
// the pointer channel may carry moves (the host listed "ptr" and the channel is open).
export function inputState(send, ptrOpen) {
  const buttons = new Set();
  const keys = new Set();
  let lastPtrMove = null;

  function flushPtrMove() {
    if (lastPtrMove) {
      send("control", lastPtrMove);
      lastPtrMove = null;
    }
  }

  return {
    move(x, y) {
      const msg = { t: "mm", x, y };
      if (buttons.size === 0 && ptrOpen()) {
        send("ptr", msg);
        lastPtrMove = msg;
      } else {
        send("control", msg);
        lastPtrMove = null;
      }
    },
    button(b, down) {
      if (b !== 0 && b !== 1 && b !== 2) return;
      if (down === buttons.has(b)) return;
      flushPtrMove();
      if (down) buttons.add(b);
      else buttons.delete(b);
      send("control", { t: "mb", b, d: down });
    },
    wheel(msg) {
      if (!msg) return;
      flushPtrMove();
      send("control", msg);
    },
    key(down, event) {
      const msg = keyMsg(down, event);
      if (!msg) return false;
      if (down) keys.add(msg.code);
      else if (!keys.delete(msg.code)) return false;
      send("control", msg);
      return true;
    },
    // Focus left the window: every held key and button goes up.
    releaseAll() {
      for (const code of keys) send("control", { t: "ku", code, mods: [] });
      keys.clear();
      for (const b of buttons) {
        flushPtrMove();
        send("control", { t: "mb", b, d: false });
      }
      buttons.clear();
    },
    // The input permission was withdrawn: held buttons and keys are forgotten without a word.
    forget() {
      buttons.clear();
      keys.clear();
      lastPtrMove = null;
    },
    held: () => ({ buttons: [...buttons], keys: [...keys] }),
  };
}
