// Drawing the decoded I420 pictures on a canvas: WebGL2 with three one-channel textures and the BT.709
// limited-range conversion the host's converter uses, or a 2D canvas when WebGL2 is missing, is slower here or the
// 2D path is chosen (localStorage "krv.renderer" = "2d"; "webgl" keeps WebGL2). Observers hear of every drawn frame
// with its drawing time and the frame.

const VERTEX = `#version 300 es
in vec2 pos;
out vec2 uv;
void main() {
  uv = vec2((pos.x + 1.0) * 0.5, (1.0 - pos.y) * 0.5);
  gl_Position = vec4(pos, 0.0, 1.0);
}`;

const FRAGMENT = `#version 300 es
precision mediump float;
in vec2 uv;
uniform sampler2D ty;
uniform sampler2D tu;
uniform sampler2D tv;
out vec4 color;
void main() {
  float y = (texture(ty, uv).r * 255.0 - 16.0) / 219.0;
  float u = (texture(tu, uv).r * 255.0 - 128.0) / 224.0;
  float v = (texture(tv, uv).r * 255.0 - 128.0) / 224.0;
  color = vec4(clamp(vec3(y + 1.5748 * v, y - 0.1873 * u - 0.4681 * v, y + 1.8556 * u), 0.0, 1.0), 1.0);
}`;

// One pixel of BT.709 limited range to RGB, for the 2D path (the same numbers as the shader).
export function yuvToRgb(y, u, v) {
  const yy = (y - 16) / 219;
  const uu = (u - 128) / 224;
  const vv = (v - 128) / 224;
  const c = (x) => Math.max(0, Math.min(255, Math.round(x * 255)));
  return [c(yy + 1.5748 * vv), c(yy - 0.1873 * uu - 0.4681 * vv), c(yy + 1.8556 * uu)];
}

function glRenderer(canvas) {
  const gl = canvas.getContext("webgl2", { alpha: false, antialias: false, depth: false, preserveDrawingBuffer: true });
  if (!gl) return null;
  const shader = (type, src) => {
    const s = gl.createShader(type);
    gl.shaderSource(s, src);
    gl.compileShader(s);
    if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s) || "shader");
    return s;
  };
  const prog = gl.createProgram();
  gl.attachShader(prog, shader(gl.VERTEX_SHADER, VERTEX));
  gl.attachShader(prog, shader(gl.FRAGMENT_SHADER, FRAGMENT));
  gl.linkProgram(prog);
  if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) return null;
  gl.useProgram(prog);
  const buf = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, buf);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
  const pos = gl.getAttribLocation(prog, "pos");
  gl.enableVertexAttribArray(pos);
  gl.vertexAttribPointer(pos, 2, gl.FLOAT, false, 0, 0);
  ["ty", "tu", "tv"].forEach((name, i) => gl.uniform1i(gl.getUniformLocation(prog, name), i));
  // Storage made with texStorage2D is immutable: a size change makes three new textures.
  let textures = [];
  const makeTextures = (planes) => {
    for (const tex of textures) gl.deleteTexture(tex);
    textures = planes.map(([, w, h], i) => {
      const tex = gl.createTexture();
      gl.activeTexture(gl.TEXTURE0 + i);
      gl.bindTexture(gl.TEXTURE_2D, tex);
      for (const p of [gl.TEXTURE_MIN_FILTER, gl.TEXTURE_MAG_FILTER]) gl.texParameteri(gl.TEXTURE_2D, p, gl.LINEAR);
      for (const p of [gl.TEXTURE_WRAP_S, gl.TEXTURE_WRAP_T]) gl.texParameteri(gl.TEXTURE_2D, p, gl.CLAMP_TO_EDGE);
      gl.texStorage2D(gl.TEXTURE_2D, 1, gl.R8, w, h);
      return tex;
    });
  };
  gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
  let size = null;
  return {
    kind: "webgl",
    draw(f) {
      const cw = (f.width + 1) >> 1;
      const ch = (f.height + 1) >> 1;
      const planes = [[f.y, f.width, f.height], [f.u, cw, ch], [f.v, cw, ch]];
      if (!size || size.w !== f.width || size.h !== f.height) {
        canvas.width = f.width;
        canvas.height = f.height;
        makeTextures(planes);
        size = { w: f.width, h: f.height };
      }
      planes.forEach(([data, w, h], i) => {
        gl.activeTexture(gl.TEXTURE0 + i);
        gl.bindTexture(gl.TEXTURE_2D, textures[i]);
        gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, w, h, gl.RED, gl.UNSIGNED_BYTE, data);
      });
      gl.viewport(0, 0, f.width, f.height);
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    },
  };
}

// Tables for the 2D path: the luma term per Y, the three chroma terms per U or V, and a clamp to 0..255 over the
// whole range their sums can take, so a pixel costs its luma and three clamp look-ups, three additions and one
// 32-bit store (the chroma terms are shared by the pixels of a sample).
const CLAMP_AT = 512;
let tables = null;
function canvasTables() {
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

function canvasRenderer(canvas) {
  const ctx = canvas.getContext("2d", { alpha: false });
  if (!ctx) return null;
  let image = null;
  let words = null;
  const T = canvasTables();
  return {
    kind: "2d",
    draw(f) {
      if (!image || image.width !== f.width || image.height !== f.height) {
        canvas.width = f.width;
        canvas.height = f.height;
        image = ctx.createImageData(f.width, f.height);
        words = new Uint32Array(image.data.buffer, image.data.byteOffset, f.width * f.height);
      }
      // Little-endian words: red in the low byte, alpha in the high one. The picture goes by blocks of two rows and
      // two columns, which share one chroma sample: its three terms are looked up once for up to four pixels. The
      // four stores are written out: a function for one pixel makes the conversion a tenth slower here.
      const { y: TY, rv: TRV, guv: TGUV, bu: TBU, clamp: CL } = T;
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
      ctx.putImageData(image, 0, 0);
    },
  };
}

// The choice between the two renderers from their first frames: for each, `warm` frames are left out (texture
// and buffer set-up), then `samples` times from a draw to the next animation frame, which include what the web
// engine spends showing the picture. WebGL is kept unless the 2D canvas takes clearly less time (the median).
export function rendererTrial({ warm = 2, samples = 6 } = {}) {
  const times = { webgl: [], "2d": [] };
  const seen = { webgl: 0, "2d": 0 };
  const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length ? (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2 : Infinity;
  };
  return {
    // Whether a draw of `kind` now is to be timed.
    wants: (kind) => seen[kind] >= warm && times[kind].length < samples,
    // One draw of `kind`, with its time when it was timed.
    add(kind, ms) {
      if (seen[kind]++ >= warm && times[kind].length < samples && Number.isFinite(ms)) times[kind].push(ms);
    },
    // The kind to draw with now; null once both have been timed.
    next: () => (times.webgl.length < samples ? "webgl" : times["2d"].length < samples ? "2d" : null),
    // The faster kind, with both medians.
    choice() {
      const gl = median(times.webgl);
      const c2d = median(times["2d"]);
      return { kind: c2d < gl * 0.85 ? "2d" : "webgl", webgl: gl, "2d": c2d };
    },
  };
}

// `renderer(canvas, "2d" | "webgl" | other, schedule)`: the chosen path; without a choice the page draws its first
// frames with WebGL2 and then with a 2D canvas put in its place, and keeps the faster (where WebGL runs in software
// the 2D path can be twice as fast). `schedule(fn)` runs fn with the time of the next animation frame.
export function renderer(canvas, choice, schedule = (fn) => requestAnimationFrame(fn)) {
  const observers = new Set();
  let impl = null;
  let gl = null;
  if (choice !== "2d") {
    try {
      gl = glRenderer(canvas);
    } catch {
      gl = null;
    }
  }
  impl = gl || canvasRenderer(canvas);
  let shown = canvas;
  // Both renderers on trial only when no choice was stored and both are there.
  let trial = null;
  let alt = null;
  if (gl && choice !== "webgl") {
    const other = canvas.ownerDocument.createElement("canvas");
    for (const a of canvas.attributes || []) other.setAttribute(a.name, a.value);
    const c2d = canvasRenderer(other);
    if (c2d) {
      alt = { canvas: other, impl: c2d };
      trial = rendererTrial();
    }
  }
  let decided = null;
  const use = (kind, last) => {
    const [next, place] = kind === "2d" ? [alt.impl, alt.canvas] : [gl, canvas];
    if (next === impl) return;
    impl = next;
    if (shown.parentNode) shown.replaceWith(place);
    shown = place;
    if (last) impl.draw(last);
  };
  let probing = false;
  const timeDraw = (frame, t0) => {
    const kind = impl.kind;
    if (!trial.wants(kind)) return trial.add(kind, NaN);
    if (probing) return;
    probing = true;
    schedule((at) => {
      probing = false;
      if (!trial) return;
      trial.add(kind, at - t0);
      const next = trial.next();
      if (next) return use(next, frame);
      decided = trial.choice();
      trial = null;
      use(decided.kind, frame);
      if (decided.kind === "webgl") alt = null;
    });
  };
  let lastSize = null;
  return {
    get kind() {
      return impl ? impl.kind : "none";
    },
    // The canvas that shows the picture now.
    get canvas() {
      return shown;
    },
    // Whether the renderers are still on trial, and the times that decided.
    get choosing() {
      return !!trial;
    },
    get decided() {
      return decided;
    },
    get size() {
      return lastSize;
    },
    observe(fn) {
      observers.add(fn);
      return () => observers.delete(fn);
    },
    draw(frame) {
      const t0 = performance.now();
      impl.draw(frame);
      if (trial) timeDraw(frame, t0);
      lastSize = { w: frame.width, h: frame.height };
      const ms = performance.now() - t0;
      for (const fn of observers) fn({ width: frame.width, height: frame.height, ms, frame });
    },
  };
}
