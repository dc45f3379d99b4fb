// BitLocker key files: the drive's recovery keys sealed under a password the person chooses, written by the
// consent window and opened again by the main window. One JSON object: the format, its version, the Argon2id
// settings with their salt, and the sealed keys. No DOM.
import { argon2id, concat, fromBase64Url, hkdf32, toBase64Url, xchachaOpen, xchachaSeal } from "./seal.js";

export const KEY_FILE_FORMAT = "pontra-bitlocker-key";
// Also the associated data of the encryption, so a key derived for another purpose never opens a key file.
const LABEL = new TextEncoder().encode("krv-bitlocker-file-v1");
export const MIN_PASSWORD = 10;
const WRITE_KDF = { m: 65536, t: 3, p: 1 };

// "BitLocker-", the drive's ASCII letters, "-", the UTC date, ".pontrakey".
export function keyFileName(drive, nowMs) {
  const letters = String(drive).replace(/[^A-Za-z]/g, "");
  return `BitLocker-${letters}-${new Date(nowMs).toISOString().slice(0, 10)}.pontrakey`;
}

// A password is counted in characters as a person types them, not in UTF-16 units.
export const passwordLongEnough = (pw) => [...String(pw).normalize("NFC")].length >= MIN_PASSWORD;

async function fileKey(subtle, password, salt, { m, t, p }) {
  const pw = new TextEncoder().encode(String(password).normalize("NFC"));
  const stretched = argon2id({ password: pw, salt, m, t, p, length: 32 });
  pw.fill(0);
  try {
    return await hkdf32(subtle, stretched, LABEL);
  } finally {
    stretched.fill(0);
  }
}

// The text of a key file holding `keys` ([{id, key}]) of `drive`.
export async function sealKeyFile({ drive, keys, password, nowMs, random, subtle }) {
  const salt = random(new Uint8Array(16));
  const nonce = random(new Uint8Array(24));
  const plain = new TextEncoder().encode(JSON.stringify({
    drive, created_at: Math.floor(nowMs / 1000), keys: keys.map((k) => ({ id: k.id, key: k.key })),
  }));
  const key = await fileKey(subtle, password, salt, WRITE_KDF);
  const sealed = xchachaSeal(key, nonce, plain, LABEL);
  key.fill(0);
  plain.fill(0);
  return JSON.stringify({
    format: KEY_FILE_FORMAT,
    v: 1,
    kdf: { alg: "argon2id", ...WRITE_KDF, salt: toBase64Url(salt) },
    blob: toBase64Url(concat(new Uint8Array([1]), nonce, sealed)),
  });
}

const inRange = (n, lo, hi) => Number.isInteger(n) && n >= lo && n <= hi;

// The file's Argon2id settings, salt and sealed part, or null for a text that is no key file of this kind.
export function readKeyFile(text) {
  let doc;
  try {
    doc = JSON.parse(text);
  } catch {
    return null;
  }
  if (!doc || typeof doc !== "object" || Array.isArray(doc)) return null;
  if (doc.format !== KEY_FILE_FORMAT || doc.v !== 1 || typeof doc.blob !== "string") return null;
  const k = doc.kdf;
  if (!k || typeof k !== "object" || k.alg !== "argon2id" || !inRange(k.m, 8192, 1048576) || !inRange(k.t, 1, 16)
    || !inRange(k.p, 1, 8) || typeof k.salt !== "string") return null;
  const salt = fromBase64Url(k.salt);
  const blob = fromBase64Url(doc.blob);
  if (!salt || !blob) return null;
  return { kdf: { m: k.m, t: k.t, p: k.p }, salt, blob };
}

// {drive, created_at, keys} from a key file; fails with "bad_file" or "bad_password".
export async function openKeyFile({ text, password, subtle }) {
  const file = readKeyFile(text);
  if (!file) throw "bad_file";
  const { blob } = file;
  if (blob.length < 1 + 24 + 16 || blob[0] !== 1) throw "bad_password";
  const key = await fileKey(subtle, password, file.salt, file.kdf);
  const plain = xchachaOpen(key, blob.subarray(1, 25), blob.subarray(25), LABEL);
  key.fill(0);
  if (!plain) throw "bad_password";
  let doc;
  try {
    doc = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(plain));
  } catch {
    throw "bad_password";
  } finally {
    plain.fill(0);
  }
  const keys = Array.isArray(doc?.keys)
    ? doc.keys.filter((x) => x && typeof x.key === "string").map((x) => ({ id: typeof x.id === "string" ? x.id : "", key: x.key }))
    : [];
  return {
    drive: typeof doc?.drive === "string" ? doc.drive : "",
    created_at: Number.isSafeInteger(doc?.created_at) ? doc.created_at : null,
    keys,
  };
}
