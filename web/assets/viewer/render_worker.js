// The 2D canvas's conversion off the page's main thread: each message is one frame, converted into pixels and
// made a bitmap; the planes and the bitmap go back moved, not copied (without a bitmap when none could be made).
import { i420ToWords, planeBuffers } from "./i420.js";

let image = null;
self.addEventListener("message", async (e) => {
  const { frame: f } = e.data;
  const t0 = performance.now();
  let bitmap = null;
  try {
    if (!image || image.width !== f.width || image.height !== f.height) image = new ImageData(f.width, f.height);
    i420ToWords(f, new Uint32Array(image.data.buffer));
    bitmap = await createImageBitmap(image);
  } catch {
    bitmap = null;
  }
  self.postMessage({ frame: f, bitmap, ms: performance.now() - t0 }, [...planeBuffers(f), ...(bitmap ? [bitmap] : [])]);
});
