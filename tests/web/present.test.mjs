import { test } from "node:test";
import assert from "node:assert/strict";
import { framePresenter } from "../../web/assets/viewer/present.js";
import { renderer, rendererTrial, yuvToRgb } from "../../web/assets/viewer/render.js";

// A presenter over a hand-run animation frame and visibility, logging acks and draws in order.
function rig() {
  const log = [];
  const queued = [];
  const page = { hidden: false };
  const p = framePresenter({
    schedule: (fn) => queued.push(fn),
    hidden: () => page.hidden,
    draw: (f) => log.push(`draw ${f}`),
  });
  const paint = () => queued.splice(0).forEach((fn) => fn());
  const take = (f) => p.take(f, () => log.push(`ack ${f}`));
  return { p, log, page, paint, take, queued };
}

test("a frame is acknowledged when taken and drawn on the next animation frame", () => {
  const r = rig();
  r.take("a");
  assert.deepEqual(r.log, ["ack a"]);
  r.paint();
  assert.deepEqual(r.log, ["ack a", "draw a"]);
  r.paint();
  assert.deepEqual(r.log, ["ack a", "draw a"], "nothing is drawn twice");
});

test("a frame overtaken before the animation frame is dropped, and one paint is asked for", () => {
  const r = rig();
  r.take("a");
  r.take("b");
  r.take("c");
  assert.equal(r.queued.length, 1);
  r.paint();
  assert.deepEqual(r.log, ["ack a", "ack b", "ack c", "draw c"]);
  assert.equal(r.p.dropped, 2);
});

test("while hidden every frame is acknowledged and none drawn; the newest is drawn once the page is shown", () => {
  const r = rig();
  r.take("a");
  r.page.hidden = true;
  r.paint(); // an animation frame that still runs while hidden draws nothing
  r.take("b");
  r.take("c");
  assert.deepEqual(r.log, ["ack a", "ack b", "ack c"]);
  r.paint();
  assert.deepEqual(r.log, ["ack a", "ack b", "ack c"]);
  r.page.hidden = false;
  r.p.shown();
  r.paint();
  assert.deepEqual(r.log, ["ack a", "ack b", "ack c", "draw c"]);
  assert.equal(r.p.dropped, 2);
});

// A canvas stand-in whose 2D context keeps the last picture put, and no WebGL.
function fakeCanvas() {
  const canvas = { width: 0, height: 0, put: null, ownerDocument: { createElement: () => ({ getContext: () => null }) } };
  canvas.getContext = (kind) =>
    kind !== "2d"
      ? null
      : {
          createImageData: (w, h) => ({ width: w, height: h, data: new Uint8ClampedArray(w * h * 4) }),
          putImageData: (image) => (canvas.put = image),
        };
  return canvas;
}

test("the 2D path converts each pixel as the shader does, within one step", () => {
  // Two rows of four pixels: two chroma samples each, across black, white, the primaries and the range's ends.
  const cases = [
    [16, 128, 128], [235, 128, 128], [81, 90, 240], [145, 54, 34], [41, 240, 110], [0, 0, 0], [255, 255, 255], [128, 0, 255],
  ];
  for (let k = 0; k < cases.length; k += 2) {
    const [a, b] = [cases[k], cases[k + 1]];
    const w = 4;
    const y = Uint8Array.from([a[0], a[0], b[0], b[0], a[0], a[0], b[0], b[0]]);
    const u = Uint8Array.from([a[1], b[1]]);
    const v = Uint8Array.from([a[2], b[2]]);
    const canvas = fakeCanvas();
    const r = renderer(canvas, "auto");
    assert.equal(r.kind, "2d");
    r.draw({ width: w, height: 2, y, u, v });
    assert.deepEqual([canvas.width, canvas.height], [4, 2]);
    const px = canvas.put.data;
    for (let i = 0; i < 8; i++) {
      const want = yuvToRgb(...(i % 4 < 2 ? a : b));
      const got = [px[i * 4], px[i * 4 + 1], px[i * 4 + 2]];
      got.forEach((c, j) => assert.ok(Math.abs(c - want[j]) <= 1, `${cases[k]} ${cases[k + 1]} pixel ${i}: ${got} vs ${want}`));
      assert.equal(px[i * 4 + 3], 255);
    }
  }
});

test("the 2D path covers pictures of odd width and height, the last column and row with their own samples", () => {
  for (const [w, h] of [[5, 3], [1, 1], [3, 4]]) {
    const cw = (w + 1) >> 1;
    const ch = (h + 1) >> 1;
    const y = Uint8Array.from({ length: w * h }, (_, i) => 16 + ((i * 37) % 220));
    const u = Uint8Array.from({ length: cw * ch }, (_, i) => 20 + ((i * 53) % 215));
    const v = Uint8Array.from({ length: cw * ch }, (_, i) => 240 - ((i * 71) % 215));
    const canvas = fakeCanvas();
    renderer(canvas, "auto").draw({ width: w, height: h, y, u, v });
    const px = canvas.put.data;
    for (let row = 0; row < h; row++) {
      for (let col = 0; col < w; col++) {
        const i = row * w + col;
        const c = (row >> 1) * cw + (col >> 1);
        const want = yuvToRgb(y[i], u[c], v[c]);
        const got = [px[i * 4], px[i * 4 + 1], px[i * 4 + 2]];
        got.forEach((x, j) => assert.ok(Math.abs(x - want[j]) <= 1, `${w}x${h} pixel ${col},${row}: ${got} vs ${want}`));
        assert.equal(px[i * 4 + 3], 255);
      }
    }
  }
});

test("the renderer trial keeps WebGL unless the 2D canvas is clearly faster", () => {
  // Times in ms per draw, warm-up draws first (left out whatever they cost).
  const cases = [
    ["software WebGL", [900, 900, 55, 60, 52, 58, 54, 56], [400, 400, 27, 28, 26, 30, 27, 29], "2d"],
    ["graphics card", [300, 300, 17, 17, 17, 18, 17, 17], [300, 300, 28, 27, 29, 27, 28, 30], "webgl"],
    ["nearly even", [90, 90, 30, 31, 29, 30, 30, 31], [10, 10, 28, 27, 29, 28, 27, 28], "webgl"],
    ["one slow outlier", [1, 1, 40, 41, 39, 40, 40, 41], [1, 1, 20, 500, 21, 20, 19, 22], "2d"],
  ];
  for (const [name, gl, c2d, want] of cases) {
    const t = rendererTrial({ warm: 2, samples: 6 });
    for (const ms of gl) {
      assert.equal(t.next(), "webgl", name);
      t.add("webgl", ms);
    }
    for (const ms of c2d) {
      assert.equal(t.next(), "2d", name);
      t.add("2d", ms);
    }
    assert.equal(t.next(), null, name);
    assert.equal(t.choice().kind, want, name);
  }
  const t = rendererTrial({ warm: 1, samples: 2 });
  assert.deepEqual([t.wants("webgl"), (t.add("webgl", NaN), t.wants("webgl"))], [false, true], "warm-up is not timed");
});

// A page-like rig for the 2D path with its worker: bitmaps, a "bitmaprenderer" canvas that keeps the last bitmap,
// and a worker that runs the real worker module on moved (transferred) messages, one job at a time, answering when
// `release()` lets it.
async function workerRig() {
  globalThis.ImageData = class {
    constructor(w, h) {
      Object.assign(this, { width: w, height: h, data: new Uint8ClampedArray(w * h * 4) });
    }
  };
  globalThis.createImageBitmap = async (image) => ({ width: image.width, height: image.height, data: image.data.slice(), close() {} });
  const scope = { on: {} };
  scope.addEventListener = (type, fn) => (scope.on[type] = fn);
  globalThis.self = scope;
  await import(`../../web/assets/viewer/render_worker.js?${Math.random()}`);
  const held = [];
  const worker = {
    on: {},
    addEventListener(type, fn) {
      this.on[type] = fn;
    },
    posted: 0,
    terminated: false,
    postMessage(data, transfer) {
      this.posted++;
      const moved = structuredClone(data, { transfer });
      held.push(() => scope.on.message({ data: moved }));
    },
    terminate() {
      this.terminated = true;
    },
  };
  scope.postMessage = (data, transfer) => {
    const moved = structuredClone({ ...data, bitmap: null }, { transfer: transfer.filter((t) => t instanceof ArrayBuffer) });
    queueMicrotask(() => worker.on.message({ data: { ...moved, bitmap: data.bitmap } }));
  };
  const canvas = { width: 0, height: 0, shown: null, ownerDocument: { createElement: () => ({ getContext: () => null }) } };
  canvas.getContext = (kind) => (kind === "bitmaprenderer" ? { transferFromImageBitmap: (b) => (canvas.shown = b) } : null);
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const release = async () => {
    await held.shift()();
    await settle();
  };
  return { worker, canvas, release, settle, held };
}

function grey(w, h, level) {
  const cw = (w + 1) >> 1;
  const ch = (h + 1) >> 1;
  return { width: w, height: h, y: new Uint8Array(w * h).fill(level), u: new Uint8Array(cw * ch).fill(128), v: new Uint8Array(cw * ch).fill(128) };
}

test("the 2D path's worker draws one frame at a time, the newest of those given meanwhile, with the planes back", async () => {
  const r = await workerRig();
  const view = renderer(r.canvas, "2d", (fn) => fn(0), () => r.worker);
  assert.equal(view.kind, "2d");
  assert.deepEqual([view.async, view.worker], [true, true]);
  const seen = [];
  view.observe(({ frame, ms }) => seen.push([frame.y[0], frame.y.length, Number.isFinite(ms)]));
  const a = grey(4, 2, 16);
  const done = [view.draw(a), view.draw(grey(4, 2, 50)), view.draw(grey(4, 2, 235))];
  assert.equal(a.y.length, 0, "the planes are the worker's while it draws");
  assert.equal(r.worker.posted, 1);
  await r.release();
  assert.deepEqual(seen, [[16, 8, true]], "the first frame is drawn, its planes back for the observers");
  assert.deepEqual([r.canvas.width, r.canvas.height, r.canvas.shown.data[0]], [4, 2, 0]);
  assert.equal(r.worker.posted, 2, "the newest waiting frame goes to the worker next");
  await r.release();
  await Promise.all(done);
  assert.deepEqual(seen, [[16, 8, true], [235, 8, true]]);
  assert.equal(r.canvas.shown.data[0], 255);
  assert.equal(view.dropped, 1);
  assert.equal(r.held.length, 0);
});

test("a failed worker loses the frame it held and the page converts the next ones itself", async () => {
  const r = await workerRig();
  const view = renderer(r.canvas, "2d", (fn) => fn(0), () => r.worker);
  const seen = [];
  view.observe(({ frame }) => seen.push(frame.y[0]));
  const lost = view.draw(grey(2, 2, 235));
  r.worker.on.error(new Event("error"));
  await lost;
  assert.deepEqual([r.worker.terminated, view.worker], [true, false]);
  await view.draw(grey(2, 2, 16));
  assert.deepEqual(seen, [16]);
  assert.deepEqual([r.canvas.width, r.canvas.shown.data.slice(0, 4)], [2, Uint8ClampedArray.from([0, 0, 0, 255])]);
  assert.equal(r.worker.posted, 1);
});

test("a bitmap counts as drawn at the animation frame before it shows; one overtaken before then is dropped", async () => {
  const r = await workerRig();
  const frames = [];
  const view = renderer(r.canvas, "2d", (fn) => frames.push(fn), () => r.worker);
  const seen = [];
  view.observe(({ frame }) => seen.push(frame.y[0]));
  const animate = (at) => frames.splice(0).forEach((fn) => fn(at));
  view.draw(grey(2, 2, 16));
  await r.release();
  assert.deepEqual(seen, [], "handed over, not shown yet");
  view.draw(grey(2, 2, 100));
  await r.release();
  view.draw(grey(2, 2, 235));
  assert.equal(frames.length, 1, "one animation frame asked for");
  animate(1);
  assert.deepEqual(seen, [100], "the first bitmap was replaced before it could show");
  await r.release();
  animate(2);
  assert.deepEqual(seen, [100, 235]);
  assert.equal(view.dropped, 1);
});

// A WebGL2 context stand-in that accepts every call and counts the pictures drawn, with the luma of the last one.
function fakeGl() {
  const gl = { drawn: 0, lastY: null, lost: false };
  const names = ["createShader", "shaderSource", "compileShader", "createProgram", "attachShader", "linkProgram",
    "useProgram", "createBuffer", "bindBuffer", "bufferData", "enableVertexAttribArray", "vertexAttribPointer",
    "uniform1i", "getUniformLocation", "deleteTexture", "createTexture", "activeTexture", "bindTexture", "texParameteri",
    "texStorage2D", "pixelStorei", "viewport"];
  for (const n of names) gl[n] = () => ({});
  gl.getShaderParameter = gl.getProgramParameter = () => true;
  gl.getAttribLocation = () => 0;
  gl.texSubImage2D = (...args) => {
    if (gl.lastY === null || args.at(-1)?.length > (gl.pending?.length ?? 0)) gl.pending = args.at(-1);
  };
  gl.drawArrays = () => {
    gl.drawn++;
    gl.lastY = gl.pending?.[0];
    gl.pending = null;
  };
  gl.getExtension = (name) => (name === "WEBGL_lose_context" ? { loseContext: () => (gl.lost = true) } : null);
  return gl;
}

test("the trial that keeps WebGL while the 2D path still draws a frame goes on drawing every frame with WebGL", async () => {
  const r = await workerRig();
  const gl = fakeGl();
  const place = { canvas: null };
  const alt = r.canvas;
  const canvas = {
    width: 0, height: 0, attributes: [], parentNode: {},
    getContext: (kind) => (kind === "webgl2" ? gl : null),
    ownerDocument: { createElement: () => alt },
    replaceWith: (other) => (place.canvas = other),
  };
  alt.parentNode = {};
  alt.setAttribute = () => {};
  alt.replaceWith = (other) => (place.canvas = other);
  const frames = [];
  const view = renderer(canvas, "auto", (fn) => frames.push(fn), () => r.worker);
  // Animation frames come `ms` after now: WebGL's draws show fast, the 2D path's slowly, so WebGL is kept.
  const animate = (ms) => frames.splice(0).forEach((fn) => fn(performance.now() + ms));
  let level = 16;
  for (let i = 0; i < 8; i++) {
    view.draw(grey(4, 2, level++));
    animate(5);
  }
  assert.equal(view.kind, "2d", "the 2D path is on trial after WebGL's draws");
  assert.equal(view.canvas, canvas, "the WebGL canvas stays while the 2D one has no picture yet");
  assert.equal(place.canvas, null);
  await r.release();
  assert.equal(place.canvas, alt, "the 2D canvas takes its place once it holds a picture");
  assert.equal(view.canvas, alt);
  assert.deepEqual([alt.width, alt.height], [4, 2]);
  // The 2D path's draws: each shown at a slow animation frame that comes while the worker already holds the next
  // frame, so the last sample is judged with a frame in the worker.
  for (let i = 0; i < 30 && view.choosing; i++) {
    if (r.held.length) await r.release();
    view.draw(grey(4, 2, level++));
    animate(80);
  }
  const held = level - 1;
  assert.equal(r.held.length, 1, "the worker holds a frame");
  assert.equal(view.choosing, false);
  assert.equal(view.decided.kind, "webgl");
  assert.equal(view.kind, "webgl");
  assert.equal(place.canvas, alt, "the 2D canvas shows its picture until WebGL has drawn one");
  assert.equal(r.worker.terminated, false, "the worker ends only once the frame it holds is back");
  await r.release();
  assert.equal(place.canvas, canvas, "the WebGL canvas is back in the page");
  assert.equal(r.worker.terminated, true);
  assert.equal(gl.lastY, held, "the frame the 2D path held is shown with WebGL too");
  // Every later frame is drawn, with WebGL.
  for (let i = 0; i < 3; i++) {
    const before = gl.drawn;
    await view.draw(grey(4, 2, level));
    assert.equal(gl.drawn, before + 1, `frame ${i} after the choice`);
    assert.equal(gl.lastY, level++);
  }
});

// The trial over a WebGL canvas and the 2D path with its worker, where WebGL's draws show at once and the 2D path's
// late (so the times favour WebGL), and the screen shows `glShown` and `c2dShown` of each kind's pictures.
async function screenTrial(glShown, c2dShown) {
  const r = await workerRig();
  const gl = fakeGl();
  const alt = r.canvas;
  const screen = { paints: 0, arrived: 0, asked: 0 };
  const owed = { webgl: 0, "2d": 0 };
  const painted = (kind, share) => {
    owed[kind] += share;
    if (owed[kind] >= 1) (owed[kind] -= 1), screen.paints++;
  };
  const drawArrays = gl.drawArrays;
  gl.drawArrays = () => (drawArrays(), painted("webgl", glShown));
  const show = alt.getContext("bitmaprenderer");
  alt.getContext = (kind) =>
    kind === "bitmaprenderer" ? { transferFromImageBitmap: (b) => (show.transferFromImageBitmap(b), painted("2d", c2dShown)) } : null;
  const canvas = {
    width: 0, height: 0, attributes: [], parentNode: {},
    getContext: (kind) => (kind === "webgl2" ? gl : null),
    ownerDocument: { createElement: () => alt },
    replaceWith: () => {},
  };
  Object.assign(alt, { parentNode: {}, setAttribute() {}, replaceWith() {} });
  const frames = [];
  const view = renderer(canvas, "auto", (fn) => frames.push(fn), () => r.worker, {
    paints: async () => (screen.asked++, screen.paints),
    arrived: () => screen.arrived,
  });
  const animate = (ms) => frames.splice(0).forEach((fn) => fn(performance.now() + ms));
  let level = 16;
  for (let i = 0; i < 60 && view.choosing; i++) {
    if (r.held.length) await r.release();
    screen.arrived++;
    view.draw(grey(4, 2, level++));
    animate(view.kind === "webgl" ? 5 : 80);
    await r.settle();
  }
  while (r.held.length) await r.release();
  return { view, screen };
}

test("the trial keeps the renderer that brings clearly more pictures to the screen, else the faster one", async () => {
  const cases = [
    ["WebGL's pictures lost on the way to the screen", 0.5, 1, "2d"],
    ["the 2D path's pictures lost", 1, 0.5, "webgl"],
    ["both reach the screen: the times decide", 1, 1, "webgl"],
    ["both lose as many: the times decide", 0.6, 0.6, "webgl"],
  ];
  for (const [name, glShown, c2dShown, want] of cases) {
    const { view, screen } = await screenTrial(glShown, c2dShown);
    assert.equal(view.choosing, false, name);
    assert.equal(view.decided.kind, want, name);
    assert.equal(view.kind, want, name);
    assert.equal(screen.asked, 4, `${name}: the screen asked at each kind's first and last timed draw`);
    assert.ok(view.decided.screen, name);
  }
});

test("a screen that cannot be asked leaves the choice to the times", async () => {
  const r = await workerRig();
  const gl = fakeGl();
  const canvas = { width: 0, height: 0, ownerDocument: { createElement: () => r.canvas }, getContext: (k) => (k === "webgl2" ? gl : null) };
  Object.assign(r.canvas, { setAttribute() {} });
  const frames = [];
  const view = renderer(canvas, "auto", (fn) => frames.push(fn), () => r.worker, {
    paints: () => Promise.reject(new Error("unknown command")),
    arrived: () => 1,
  });
  for (let i = 0; i < 60 && view.choosing; i++) {
    if (r.held.length) await r.release();
    view.draw(grey(4, 2, 16 + i));
    frames.splice(0).forEach((fn) => fn(performance.now() + (view.kind === "webgl" ? 80 : 5)));
    await r.settle();
  }
  assert.equal(view.choosing, false);
  assert.deepEqual([view.decided.kind, view.decided.screen], ["2d", undefined]);
});
