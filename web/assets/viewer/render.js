// Drawing the decoded I420 pictures on a canvas: WebGL2 with three one-channel textures and the BT.709
// limited-range conversion the host's converter uses, or a 2D canvas (converted in a worker) when WebGL2 is missing,
// is slower here or the 2D path is chosen (localStorage "krv.renderer" = "2d"; "webgl" keeps WebGL2). Observers hear
// of every drawn frame with its drawing time and the frame.
import { i420ToWords, planeBuffers } from "./i420.js";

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
    // Gives the context's resources back: a page that keeps the 2D canvas draws nothing with WebGL again.
    close() {
      gl.getExtension("WEBGL_lose_context")?.loseContext();
    },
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

// The drawing worker of the 2D path, or null where workers cannot start (or outside a page).
function startWorker() {
  if (typeof Worker !== "function") return null;
  try {
    return new Worker(new URL("./render_worker.js", import.meta.url), { type: "module" });
  } catch {
    return null;
  }
}

// The 2D path. In a web engine it shows bitmaps on a "bitmaprenderer" canvas, which takes each without a copy: the
// worker converts a frame's planes into pixels, makes the bitmap and moves it and the planes back, so the page's own
// thread only hands the bitmap over. Where no worker starts (or once it failed) the page converts and makes the
// bitmap itself. Either way draw() returns a promise of the drawing time, and the frame's planes are not to be read
// until it settles. Without bitmaps it converts and puts the pixels on a 2D context at once.
function canvasRenderer(canvas, worker = null) {
  const shows = typeof createImageBitmap === "function" ? canvas.getContext("bitmaprenderer") : null;
  const ctx = shows ? null : canvas.getContext("2d", { alpha: false });
  if (!shows) {
    worker?.terminate();
    worker = null;
    if (!ctx) return null;
  }
  let image = null;
  let words = null;
  const convertHere = (f) => {
    if (!image || image.width !== f.width || image.height !== f.height) {
      image = ctx ? ctx.createImageData(f.width, f.height) : new ImageData(f.width, f.height);
      words = new Uint32Array(image.data.buffer, image.data.byteOffset, f.width * f.height);
    }
    i420ToWords(f, words);
    return image;
  };
  const fit = (f) => {
    if (canvas.width !== f.width || canvas.height !== f.height) {
      canvas.width = f.width;
      canvas.height = f.height;
    }
  };
  if (!shows) {
    return {
      kind: "2d",
      async: false,
      draw(f) {
        fit(f);
        ctx.putImageData(convertHere(f), 0, 0);
      },
    };
  }
  const show = (f, bitmap) => {
    fit(f);
    shows.transferFromImageBitmap(bitmap);
  };
  let job = null; // { frame, resolve } while the worker has a frame
  let closing = false; // closed while the worker had a frame: it ends once that frame is back
  const stop = () => {
    worker?.terminate();
    worker = null;
  };
  const endJob = (ms) => {
    const { resolve } = job;
    job = null;
    if (closing) stop();
    resolve(ms);
  };
  if (worker) {
    worker.addEventListener("message", (e) => {
      const { frame: back, bitmap, ms } = e.data;
      if (!job) return bitmap?.close();
      const f = job.frame;
      // The planes are the frame's again, for whoever reads it after the draw.
      f.y = back.y;
      f.u = back.u;
      f.v = back.v;
      if (!bitmap) return endJob(NaN);
      const t0 = performance.now();
      show(f, bitmap);
      endJob(ms + (performance.now() - t0));
    });
    // A worker that fails draws nothing more: the page converts from then on. The frame it held is lost.
    worker.addEventListener("error", () => {
      worker.terminate();
      worker = null;
      if (job) endJob(NaN);
    });
  }
  return {
    kind: "2d",
    async: true,
    get worker() {
      return !!worker;
    },
    draw(f) {
      if (!worker) {
        const t0 = performance.now();
        return createImageBitmap(convertHere(f)).then(
          (bitmap) => (show(f, bitmap), performance.now() - t0),
          () => NaN,
        );
      }
      return new Promise((resolve) => {
        job = { frame: f, resolve };
        worker.postMessage({ frame: { width: f.width, height: f.height, y: f.y, u: f.u, v: f.v } }, planeBuffers(f));
      });
    },
    // The frame the worker holds still comes back, with its planes, and settles its draw; only then does the
    // worker end. Ended at once, it would leave that draw, and every draw queued behind it, waiting for good.
    close() {
      if (job && worker) closing = true;
      else stop();
    },
  };
}

// The choice between the two renderers from their first frames: for each, `warm` frames are left out (texture
// and buffer set-up), then `samples` times from a draw to the next animation frame, which include what the web
// engine spends showing the picture, and, where the screen can be watched, the share of the frames that arrived
// meanwhile whose picture reached the screen. The kind that brings clearly more frames to the screen is kept;
// where both bring about as many, WebGL is kept unless the 2D canvas takes clearly less time (the median).
export function rendererTrial({ warm = 2, samples = 6 } = {}) {
  const times = { webgl: [], "2d": [] };
  const seen = { webgl: 0, "2d": 0 };
  const shown = {};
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
    // The share of the frames that arrived while `kind` was timed whose picture reached the screen.
    screen(kind, share) {
      shown[kind] = Math.min(1, share);
    },
    // The kind to keep, with both medians and the shares that reached the screen.
    choice() {
      const gl = median(times.webgl);
      const c2d = median(times["2d"]);
      const [sg, s2] = [shown.webgl, shown["2d"]];
      const known = Number.isFinite(sg) && Number.isFinite(s2);
      const kind =
        known && Math.abs(sg - s2) > 0.15 * Math.max(sg, s2) ? (s2 > sg ? "2d" : "webgl") : c2d < gl * 0.85 ? "2d" : "webgl";
      return { kind, webgl: gl, "2d": c2d, ...(known ? { screen: { webgl: sg, "2d": s2 } } : {}) };
    },
  };
}

// `renderer(canvas, "2d" | "webgl" | other, schedule, worker, screen)`: the chosen path; without a choice the page
// draws its first frames with WebGL2 and then with a 2D canvas put in its place, and keeps the one that brings more
// of them to the screen, or the faster (where WebGL runs in software the 2D path can be twice as fast).
// `schedule(fn)` runs fn with the time of the next animation frame; `worker()` starts the 2D path's drawing worker
// (null: the page converts); `screen`, where the screen can be watched, is { paints() → Promise of how often the
// page has been drawn on the screen, arrived() → how many frames have arrived for drawing }.
//
// draw(frame) returns, for a 2D canvas showing bitmaps, a promise that settles once the frame (or a newer one
// that overtook it) is drawn; one frame is drawn at a time, and of those given meanwhile only the newest
// waits, the others are dropped undrawn. The frame's planes are not to be read until it settles.
export function renderer(canvas, choice, schedule = (fn) => requestAnimationFrame(fn), worker = startWorker, screen = null) {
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
  // The 2D path's worker starts only when the 2D path may be used.
  const c2dOn = (c) => canvasRenderer(c, worker());
  impl = gl || c2dOn(canvas);
  let shown = canvas;
  // Both renderers on trial only when no choice was stored and both are there.
  let trial = null;
  let alt = null;
  if (gl && choice !== "webgl") {
    const other = canvas.ownerDocument.createElement("canvas");
    for (const a of canvas.attributes || []) other.setAttribute(a.name, a.value);
    const c2d = c2dOn(other);
    if (c2d) {
      alt = { canvas: other, impl: c2d };
      trial = rendererTrial();
    }
  }
  let decided = null;
  let busy = null; // the promise of the draw the worker has
  let waiting = null; // { frame, settle: [resolve...] }: the newest frame given while busy
  let dropped = 0;
  let lastSize = null;
  // A canvas takes the shown one's place only once it holds a picture: put in at once, a 2D canvas whose worker
  // still converts its first frame would show (and give a screenshot) a blank area meanwhile.
  let placing = null;
  const use = (kind, last) => {
    const [next, place] = kind === "2d" ? [alt.impl, alt.canvas] : [gl, canvas];
    if (next === impl) return;
    impl = next;
    placing = place === shown ? null : place;
    if (last && !busy) start(last, false);
  };
  const drawnOn = (c) => {
    if (!c || placing !== c) return;
    placing = null;
    if (shown.parentNode) shown.replaceWith(c);
    shown = c;
  };
  // The screen watched over each kind's timed draws: what the screen had shown and the frames that had arrived at
  // its first one, then the share of those that arrived until its last that reached the screen.
  const watched = {};
  const answers = [];
  const paints = () => Promise.resolve().then(screen.paints).catch(() => NaN);
  const watchFrom = (kind) => {
    if (!screen || watched[kind]) return;
    watched[kind] = { paints: paints(), arrived: screen.arrived() };
  };
  const watchTo = (kind) => {
    const from = watched[kind];
    if (!from || from.done) return;
    from.done = true;
    const arrived = screen.arrived() - from.arrived;
    answers.push(
      Promise.all([from.paints, paints()]).then(([a, b]) => {
        if (Number.isFinite(a) && Number.isFinite(b) && arrived > 0) trial.screen(kind, (b - a) / arrived);
      }),
    );
  };
  let probing = false;
  let deciding = false;
  const decide = (frame) => {
    decided = trial.choice();
    trial = null;
    use(decided.kind, frame);
    if (decided.kind === "webgl") {
      alt.impl.close?.();
      alt = null;
    } else {
      gl.close();
      gl = null;
    }
  };
  const judge = (kind, frame, ms) => {
    trial.add(kind, ms);
    const next = trial.next();
    if (next !== kind) watchTo(kind);
    if (next) return use(next, frame);
    // The choice waits for the screen's answers; the frames meanwhile are drawn with the kind timed last. A screen
    // that cannot be asked leaves the choice to the times.
    if (deciding) return;
    deciding = true;
    if (!answers.length) return decide(frame);
    Promise.all(answers).then(() => decide(current));
  };
  // A draw's time for the trial: to the animation frame `at` where it shows, or to the next one.
  const timeDraw = (frame, t0, kind, at) => {
    if (!trial.wants(kind)) return trial.add(kind, NaN);
    watchFrom(kind);
    if (at !== undefined) return judge(kind, frame, at - t0);
    if (probing) return;
    probing = true;
    schedule((next) => {
      probing = false;
      if (trial) judge(kind, frame, next - t0);
    });
  };
  let current = null; // the newest frame drawn
  const finish = (frame, t0, ms, kind, at) => {
    current = frame;
    if (trial) timeDraw(frame, t0, kind, at);
    lastSize = { w: frame.width, h: frame.height };
    for (const fn of observers) fn({ width: frame.width, height: frame.height, ms, frame });
  };
  // A bitmap handed over shows when the web engine next renders: the frame counts as drawn at the animation frame
  // before that, and one overtaken by a newer bitmap before then is dropped.
  let unshown = null;
  const shownLater = (args) => {
    const pending = !!unshown;
    if (pending) dropped++;
    unshown = args;
    if (pending) return;
    schedule((at) => {
      const u = unshown;
      unshown = null;
      if (u) finish(...u, at);
    });
  };
  // Draws `frame` with the current renderer; `tell`: whether it counts as a drawn frame for the trial and observers.
  function start(frame, tell) {
    const t0 = performance.now();
    const { kind } = impl;
    const on = impl === gl ? canvas : alt?.canvas;
    const out = impl.draw(frame);
    if (!out || typeof out.then !== "function") {
      drawnOn(on);
      return tell ? finish(frame, t0, performance.now() - t0, kind) : undefined;
    }
    busy = out.then((ms) => {
      busy = null;
      if (Number.isFinite(ms)) drawnOn(on);
      if (tell && Number.isFinite(ms)) shownLater([frame, t0, ms, kind]);
      if (!waiting) {
        // The renderer changed while this frame was drawn on the other canvas: the one shown now gets it too, or
        // it would show an older picture until the next frame comes.
        if (impl.kind !== kind && frame.y?.length) start(frame, false);
        return;
      }
      const { frame: next, settle } = waiting;
      waiting = null;
      const after = start(next, true);
      for (const resolve of settle) after ? after.then(resolve) : resolve();
    });
    return busy;
  }
  return {
    get kind() {
      return impl ? impl.kind : "none";
    },
    // Whether draws finish later (the 2D canvas showing bitmaps), and whether a worker converts them.
    get async() {
      return !!impl?.async;
    },
    get worker() {
      return !!impl?.worker;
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
    // Frames overtaken before they were drawn or shown.
    get dropped() {
      return dropped;
    },
    observe(fn) {
      observers.add(fn);
      return () => observers.delete(fn);
    },
    draw(frame) {
      if (!busy) return start(frame, true);
      return new Promise((resolve) => {
        if (waiting) dropped++;
        waiting = { frame, settle: [...(waiting ? waiting.settle : []), resolve] };
      });
    },
  };
}
