// I420 pictures to RGBA pixels for the 2D canvas, with BT.709 limited range as the host's converter and the WebGL
// shader use. The conversion runs in the drawing worker (render_worker.js), or on the page where no worker starts.

// Tables: the luma term per Y, the three chroma terms per U or V, and a clamp to 0..255 over the whole range their
// sums can take, so a pixel costs its luma and three clamp look-ups, three additions and one 32-bit store (the
// chroma terms are shared by the pixels of a sample).
const CLAMP_AT = 512;
let tables = null;
function conversionTables() {
  if (tables) return tables;
  const t = {
    y: new Int32Array(256),
    rv: new Int32Array(256),
    guv: new Int32Array(256 * 256),
    bu: new Int32Array(256),
    clamp: new Uint8Array(2048),
  };
  for (let i = 0; i < 256; i++) {
    t.y[i] = Math.round((i - 16) * 1.164383);
    t.rv[i] = Math.round((i - 128) * 1.792741);
    t.bu[i] = Math.round((i - 128) * 2.112402);
  }
  for (let u = 0; u < 256; u++) {
    for (let v = 0; v < 256; v++) t.guv[(u << 8) | v] = Math.round(-0.213249 * (u - 128) - 0.532909 * (v - 128));
  }
  for (let i = 0; i < 2048; i++) t.clamp[i] = Math.max(0, Math.min(255, i - CLAMP_AT));
  tables = t;
  return t;
}

// Fills `words` (width × height little-endian RGBA words: red in the low byte, alpha in the high one) from the
// frame's planes. The picture goes by blocks of two rows and two columns, which share one chroma sample: its three
// terms are looked up once for up to four pixels. The four stores are written out: a function for one pixel makes
// the conversion a tenth slower.
export function i420ToWords(f, words) {
  const { y: TY, rv: TRV, guv: TGUV, bu: TBU, clamp: CL } = conversionTables();
  const w = f.width;
  const h = f.height;
  const cw = (w + 1) >> 1;
  const fy = f.y;
  const fu = f.u;
  const fv = f.v;
  const pairs = w >> 1;
  for (let row = 0; row < h; row += 2) {
    const crow = (row >> 1) * cw;
    const o0 = row * w;
    const o1 = row + 1 < h ? o0 + w : -1;
    for (let c = 0; c < cw; c++) {
      const u = fu[crow + c];
      const v = fv[crow + c];
      const b = TBU[u] + CLAMP_AT;
      const g = TGUV[(u << 8) | v] + CLAMP_AT;
      const r = TRV[v] + CLAMP_AT;
      const a = o0 + 2 * c;
      let yy = TY[fy[a]];
      words[a] = 0xff000000 | (CL[yy + b] << 16) | (CL[yy + g] << 8) | CL[yy + r];
      if (c < pairs) {
        yy = TY[fy[a + 1]];
        words[a + 1] = 0xff000000 | (CL[yy + b] << 16) | (CL[yy + g] << 8) | CL[yy + r];
      }
      if (o1 >= 0) {
        const d = o1 + 2 * c;
        yy = TY[fy[d]];
        words[d] = 0xff000000 | (CL[yy + b] << 16) | (CL[yy + g] << 8) | CL[yy + r];
        if (c < pairs) {
          yy = TY[fy[d + 1]];
          words[d + 1] = 0xff000000 | (CL[yy + b] << 16) | (CL[yy + g] << 8) | CL[yy + r];
        }
      }
    }
  }
}

// The buffers under a frame's planes, each once (a frame read from a bridge message has one under all three), to
// move them between the page and the worker without a copy.
export function planeBuffers(f) {
  return [...new Set([f.y.buffer, f.u.buffer, f.v.buffer])];
}
