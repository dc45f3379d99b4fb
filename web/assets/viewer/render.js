// Drawing the decoded I420 pictures on a canvas: WebGL2 with three one-channel textures and the BT.709
// limited-range conversion the host's converter uses, or a 2D canvas when WebGL2 is missing or chosen
// (localStorage "krv.renderer" = "2d"). Observers hear of every drawn frame with its drawing time and the frame.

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
  const gl = canvas.getContext("webgl2", { antialias: false, depth: false, preserveDrawingBuffer: true });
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

function canvasRenderer(canvas) {
  const ctx = canvas.getContext("2d");
  if (!ctx) return null;
  let image = null;
  return {
    kind: "2d",
    draw(f) {
      if (!image || image.width !== f.width || image.height !== f.height) {
        canvas.width = f.width;
        canvas.height = f.height;
        image = ctx.createImageData(f.width, f.height);
      }
      const out = image.data;
      const cw = (f.width + 1) >> 1;
      for (let row = 0; row < f.height; row++) {
        const crow = (row >> 1) * cw;
        for (let col = 0; col < f.width; col++) {
          const ci = crow + (col >> 1);
          const yy = (f.y[row * f.width + col] - 16) * 1.164383;
          const uu = f.u[ci] - 128;
          const vv = f.v[ci] - 128;
          const o = (row * f.width + col) * 4;
          out[o] = yy + 1.792741 * vv;
          out[o + 1] = yy - 0.213249 * uu - 0.532909 * vv;
          out[o + 2] = yy + 2.112402 * uu;
          out[o + 3] = 255;
        }
      }
      ctx.putImageData(image, 0, 0);
    },
  };
}

// `renderer(canvas, "2d" | other)`: the chosen path, WebGL2 first when it is not "2d".
export function renderer(canvas, choice) {
  const observers = new Set();
  let impl = null;
  if (choice !== "2d") {
    try {
      impl = glRenderer(canvas);
    } catch {
      impl = null;
    }
  }
  if (!impl) impl = canvasRenderer(canvas);
  let lastSize = null;
  return {
    get kind() {
      return impl ? impl.kind : "none";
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
      lastSize = { w: frame.width, h: frame.height };
      const ms = performance.now() - t0;
      for (const fn of observers) fn({ width: frame.width, height: frame.height, ms, frame });
    },
  };
}
