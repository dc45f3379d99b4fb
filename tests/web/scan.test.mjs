import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { fileURLToPath } from "node:url";

const web = fileURLToPath(new URL("../../web", import.meta.url));

function files(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const path = `${dir}/${name}`;
    if (statSync(path).isDirectory()) files(path, out);
    else out.push(path);
  }
  return out;
}

test("no markup from strings, no eval and no inline handlers or styles in web/", () => {
  const code = [/\binnerHTML\b/, /\bouterHTML\b/, /\binsertAdjacentHTML\b/, /document\.write/, /\beval\s*\(/,
    /new\s+Function\b/, /\.on[a-z]+\s*=[^=]/, /setAttribute\(\s*["']on/];
  const html = [/\son[a-z]+\s*=/i, /<style[\s>]/i, /\sstyle\s*=/i, /<script(?![^>]*\bsrc=)[^>]*>/i];
  const found = [];
  for (const file of files(web)) {
    if (!/\.(js|html)$/.test(file)) continue;
    const text = readFileSync(file, "utf8");
    const rules = file.endsWith(".js") ? code : html;
    for (const rule of rules) if (rule.test(text)) found.push(`${file.slice(web.length)}: ${rule}`);
  }
  // The session frame page carries one inline style block with the shell's nonce.
  assert.deepEqual(found.filter((f) => !f.startsWith("/frame.html")), []);
});
