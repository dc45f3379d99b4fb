// The host's still pictures on the "lossless" channel: a first piece (1) with the id, total length and size,
// next pieces (2) with the id, and a cancel (3); integers little-endian. A finished picture is a PNG drawn over
// the video at its own size until a cancel or a newer picture; one decoded after either is dropped.

export const STILL_MAX = 33554432;

export function stillAssembler() {
  let cur = null; // {id, total, w, h, parts, got}
  let generation = 0;
  return {
    // One message; returns {hide: true}, {show: {id, w, h, png, generation}} or null.
    feed(bytes) {
      if (!(bytes instanceof Uint8Array) || bytes.length < 5) return null;
      const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      const id = view.getUint32(1, true);
      switch (bytes[0]) {
        case 3:
          if (id === 0 || !cur || cur.id === id) {
            cur = null;
            generation++;
            return { hide: true };
          }
          return null;
        case 1: {
          if (bytes.length < 13) return null;
          const total = view.getUint32(5, true);
          const w = view.getUint16(9, true);
          const h = view.getUint16(11, true);
          const piece = bytes.subarray(13);
          if (total === 0 || total > STILL_MAX || w === 0 || h === 0 || piece.length > total) {
            cur = null;
            return null;
          }
          cur = { id, total, w, h, parts: [], got: 0 };
          return append(piece);
        }
        case 2:
          if (!cur || cur.id !== id) return null;
          return append(bytes.subarray(5));
        default:
          return null;
      }
    },
    // Whether a picture decoded for `generation` may still be shown.
    current(g) {
      return g === generation;
    },
    reset() {
      cur = null;
      generation++;
    },
  };

  function append(piece) {
    if (cur.got + piece.length > cur.total) {
      cur = null;
      return null;
    }
    cur.parts.push(piece.slice());
    cur.got += piece.length;
    if (cur.got < cur.total) return null;
    const png = new Uint8Array(cur.total);
    let at = 0;
    for (const p of cur.parts) {
      png.set(p, at);
      at += p.length;
    }
    const done = { id: cur.id, w: cur.w, h: cur.h, png, generation: ++generation };
    cur = null;
    return { show: done };
  }
}

// The three message types, as the host writes them (for tests and the scripted host).
export function stillPieces(id, png, w, h, size = 8192) {
  const out = [];
  for (let at = 0; at === 0 || at < png.length; at += size) {
    const piece = png.subarray(at, Math.min(png.length, at + size));
    const head = at === 0 ? 13 : 5;
    const m = new Uint8Array(head + piece.length);
    const v = new DataView(m.buffer);
    m[0] = at === 0 ? 1 : 2;
    v.setUint32(1, id, true);
    if (at === 0) {
      v.setUint32(5, png.length, true);
      v.setUint16(9, w, true);
      v.setUint16(11, h, true);
    }
    m.set(piece, head);
    out.push(m);
  }
  return out;
}
export const stillCancel = (id) => new Uint8Array([3, id & 255, (id >> 8) & 255, (id >> 16) & 255, (id >>> 24) & 255]);

// Draws finished pictures onto `canvas` (laid over the video) and hides it on a cancel.
export function stillView(canvas) {
  const asm = stillAssembler();
  const hide = () => {
    canvas.hidden = true;
  };
  return {
    async feed(bytes) {
      const r = asm.feed(bytes);
      if (!r) return;
      if (r.hide) return hide();
      let bmp;
      try {
        bmp = await createImageBitmap(new Blob([r.show.png], { type: "image/png" }));
      } catch {
        return;
      }
      if (!asm.current(r.show.generation)) return bmp.close?.();
      canvas.width = bmp.width;
      canvas.height = bmp.height;
      const g = canvas.getContext("2d");
      g.imageSmoothingEnabled = false;
      g.drawImage(bmp, 0, 0);
      bmp.close?.();
      canvas.hidden = false;
      canvas.dataset.id = String(r.show.id);
    },
    off() {
      asm.reset();
      hide();
    },
  };
}
