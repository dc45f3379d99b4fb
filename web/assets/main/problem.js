// The problem package as the main page builds it: the manifest that `problem_collect` answers, compressed with
// gzip and handed to `problem_save` as padded standard base64 under a proposed file name.

import { toBase64 } from "../lib/base64.js";

const KINDS = new Set(["app", "update", "sessions"]);

// The parts worth listing: kind, source name and the text's size in bytes; anything malformed is left out.
export function partRows(manifest) {
  const parts = manifest && Array.isArray(manifest.parts) ? manifest.parts : [];
  const encoder = new TextEncoder();
  return parts
    .filter((p) => p && KINDS.has(p.kind) && typeof p.name === "string" && typeof p.text === "string")
    .map((p) => ({ kind: p.kind, name: p.name, bytes: encoder.encode(p.text).length }));
}

// "pontra-zgloszenie-20251204-0930.gz", with the session after the time when the report is about one.
export function packageName(session, now = new Date()) {
  const two = (n) => String(n).padStart(2, "0");
  const stamp = `${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}-${two(now.getHours())}${two(now.getMinutes())}`;
  const tag = typeof session === "string" ? session.replace(/[^A-Za-z0-9_-]/g, "").slice(0, 32) : "";
  return `pontra-zgloszenie-${stamp}${tag ? "-" + tag : ""}.gz`;
}

// The gzip file of a text.
export async function gzipText(text) {
  const stream = new Blob([text]).stream().pipeThrough(new CompressionStream("gzip"));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// The package as `problem_save` takes it.
export async function packageData(manifest) {
  return toBase64(await gzipText(JSON.stringify(manifest)));
}
