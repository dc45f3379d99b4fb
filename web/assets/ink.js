// The drawing overlay of one monitor: transparent and click-through, it draws the viewer's strokes in the accent
// colour with a light outline and the viewer's name at each stroke's start, fades them 3 s after their last
// piece and, once nothing is shown, tells the program every second that it may close.
import { invoke, listen } from "./bridge.js";
import { h } from "./lib/dom.js";
import { quiet, setupPage } from "./lib/page.js";
import { inkModel, mapPoint } from "./ink/strokes.js";

setupPage(invoke, listen);
const model = inkModel();
const now = () => performance.now();

const canvas = h("canvas", { class: "ink-canvas", "aria-hidden": "true" });
const labels = h("div", { class: "ink-labels", "aria-hidden": "true" });
document.body.replaceChildren(canvas, labels);
const ctx = canvas.getContext("2d");
const accent = () => getComputedStyle(document.documentElement).getPropertyValue("--ink").trim() || "#148c8c";

let size = { w: 0, h: 0, dpr: 1 };
function resize() {
  const dpr = window.devicePixelRatio || 1;
  size = { w: window.innerWidth, h: window.innerHeight, dpr };
  canvas.width = Math.round(size.w * dpr);
  canvas.height = Math.round(size.h * dpr);
  draw();
}

let timer = null;
function draw() {
  const shown = model.visible(now());
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  ctx.setTransform(size.dpr, 0, 0, size.dpr, 0, 0);
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  const names = [];
  const colours = [[7, "rgba(255, 255, 255, 0.85)"], [4, accent()]];
  for (const s of shown) {
    const pts = s.pts.map((p) => mapPoint(p, s.vp, size.w, size.h)).filter(Boolean);
    if (pts.length === 0) continue;
    ctx.globalAlpha = s.alpha;
    for (const [width, colour] of colours) {
      ctx.beginPath();
      ctx.lineWidth = width;
      ctx.strokeStyle = colour;
      ctx.moveTo(pts[0].x, pts[0].y);
      // A stroke of one point is a dot.
      if (pts.length === 1) ctx.lineTo(pts[0].x + 0.01, pts[0].y);
      for (const p of pts.slice(1)) ctx.lineTo(p.x, p.y);
      ctx.stroke();
    }
    if (s.name) names.push({ text: s.name, at: pts[0], alpha: s.alpha });
  }
  ctx.globalAlpha = 1;
  labels.replaceChildren(...names.map((n) => {
    const el = h("span", { class: "ink-name" }, n.text);
    el.style.left = `${Math.round(n.at.x) + 8}px`;
    el.style.top = `${Math.round(n.at.y) - 28}px`;
    el.style.opacity = String(n.alpha);
    return el;
  }));
  document.body.dataset.strokes = String(shown.length);
  // Redrawn while something fades; nothing runs once the overlay is empty.
  if (shown.length > 0 && timer === null) {
    timer = setTimeout(() => {
      timer = null;
      draw();
    }, 50);
  }
}

function add(stroke) {
  model.add(stroke, now());
  draw();
}

window.addEventListener("resize", resize);
resize();
// Live strokes arrive only after `ink_ready` has handed over the parked ones, so listening first loses none.
listen("ink", (e) => add(e.payload));
quiet(invoke("ink_ready"), []).then((parked) => {
  if (Array.isArray(parked)) for (const s of parked) add(s);
  document.body.dataset.ready = "1";
});
setInterval(() => {
  if (model.empty(now())) quiet(invoke("ink_idle"));
}, 1000);
