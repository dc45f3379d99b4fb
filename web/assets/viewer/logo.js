// The technician's logo for the service report: a PNG or JPEG file picked by the technician, scaled down to at
// most 600 pixels wide and kept as a JPEG over white, in Base64 without a prefix, beside the saved name and company.

export const LOGO_MAX_W = 600;
export const LOGO_TYPES = ["image/png", "image/jpeg"];
export const LOGO_FILE_MAX = 10 * 1024 * 1024;

// The drawn size for a picture of w × h pixels, or null when it has none.
export function logoSize(w, h, max = LOGO_MAX_W) {
  if (!(Number.isFinite(w) && Number.isFinite(h) && w > 0 && h > 0)) return null;
  const s = Math.min(1, max / w);
  return { w: Math.max(1, Math.round(w * s)), h: Math.max(1, Math.round(h * s)) };
}

// The Base64 part of a PNG or JPEG data URL, or null.
export function base64Of(dataUrl) {
  const m = /^data:image\/(?:png|jpeg);base64,([A-Za-z0-9+/]+={0,2})$/.exec(String(dataUrl ?? ""));
  return m ? m[1] : null;
}

// The file as the report's logo; rejects with "viewer.report.logo_bad" for anything that is not a picture we take.
export async function logoFromFile(file) {
  const bad = () => new Error("viewer.report.logo_bad");
  if (!file || !LOGO_TYPES.includes(file.type) || !(file.size > 0) || file.size > LOGO_FILE_MAX) throw bad();
  const url = URL.createObjectURL(file);
  try {
    const img = await new Promise((resolve, reject) => {
      const i = new Image();
      i.addEventListener("load", () => resolve(i));
      i.addEventListener("error", () => reject(bad()));
      i.src = url;
    });
    const size = logoSize(img.naturalWidth, img.naturalHeight);
    if (!size) throw bad();
    const canvas = document.createElement("canvas");
    canvas.width = size.w;
    canvas.height = size.h;
    const g = canvas.getContext("2d");
    g.fillStyle = "#fff";
    g.fillRect(0, 0, size.w, size.h);
    g.drawImage(img, 0, 0, size.w, size.h);
    const b64 = base64Of(canvas.toDataURL("image/jpeg", 0.85));
    if (!b64) throw bad();
    return b64;
  } finally {
    URL.revokeObjectURL(url);
  }
}

// A logo chosen in the system's file dialog, read through the file commands: the first file picked, as a File of
// its picture type by its name; null when nothing was picked.
export async function pickLogoFile(invoke) {
  const pick = await invoke("clipx_pick");
  if (pick === null || pick === undefined) return null;
  const reg = await invoke("fmx_send_pick", { pick });
  const token = reg && reg.token;
  try {
    const f = (reg && Array.isArray(reg.files) ? reg.files : []).find((x) => x && !x.dir);
    if (!f || !(f.size > 0) || f.size > LOGO_FILE_MAX) throw new Error("viewer.report.logo_bad");
    const name = String(f.path ?? "").split("/").pop();
    const type = /\.png$/i.test(name) ? "image/png" : /\.jpe?g$/i.test(name) ? "image/jpeg" : "";
    const parts = [];
    let offset = 0;
    let first = true;
    while (offset < f.size || first) {
      const got = new Uint8Array(await invoke("fmx_read", { token, i: f.i, offset, first }));
      first = false;
      if (!got.length) break;
      parts.push(got);
      offset += got.length;
    }
    return new File(parts, name, { type });
  } finally {
    if (token !== undefined) invoke("fmx_send_free", { token }).catch(() => {});
  }
}
