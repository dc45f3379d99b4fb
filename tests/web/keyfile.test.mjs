import { test } from "node:test";
import assert from "node:assert/strict";
import { createCipheriv, createHash, randomFillSync } from "node:crypto";
import { argon2id, blake2b, hchacha20, fromBase64Url, toBase64Url, xchachaOpen, xchachaSeal } from "../../web/assets/lib/seal.js";
import { keyFileName, openKeyFile, passwordLongEnough, readKeyFile, sealKeyFile } from "../../web/assets/lib/keyfile.js";

const hex = (b) => Buffer.from(b).toString("hex");
const bytes = (n, f) => new Uint8Array(n).map((_, i) => f(i));

test("BLAKE2b agrees with the platform's at and around block edges", () => {
  for (const n of [0, 1, 127, 128, 129, 256, 1000]) {
    const data = bytes(n, (i) => i * 31 + 7);
    assert.equal(hex(blake2b(64, data)), createHash("blake2b512").update(data).digest("hex"), `length ${n}`);
  }
  // Input handed over in parts gives the same digest as in one.
  const data = bytes(300, (i) => i);
  assert.equal(hex(blake2b(32, data.subarray(0, 5), data.subarray(5, 200), data.subarray(200))), hex(blake2b(32, data)));
});

test("Argon2id gives the published test vector (four lanes, secret and associated data)", () => {
  const tag = argon2id({
    password: bytes(32, () => 1), salt: bytes(16, () => 2), secret: bytes(8, () => 3), ad: bytes(12, () => 4),
    m: 32, t: 3, p: 4, length: 32,
  });
  assert.equal(hex(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
});

test("XChaCha20-Poly1305: the published subkey, the platform's ChaCha20-Poly1305 under it, and a changed byte", () => {
  const key = bytes(32, (i) => i);
  assert.equal(hex(hchacha20(key, Buffer.from("000000090000004a0000000031415927", "hex"))),
    "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
  const nonce = bytes(24, (i) => 200 - i);
  const ad = new TextEncoder().encode("associated");
  for (const n of [0, 1, 64, 65, 300]) {
    const plain = bytes(n, (i) => i ^ 0x5a);
    const sealed = xchachaSeal(key, nonce, plain, ad);
    const c = createCipheriv("chacha20-poly1305", hchacha20(key, nonce.subarray(0, 16)),
      Buffer.concat([Buffer.alloc(4), nonce.subarray(16)]), { authTagLength: 16 });
    c.setAAD(ad);
    assert.equal(hex(sealed), hex(Buffer.concat([c.update(plain), c.final(), c.getAuthTag()])), `length ${n}`);
    assert.equal(hex(xchachaOpen(key, nonce, sealed, ad)), hex(plain));
    const bent = Uint8Array.from(sealed);
    bent[bent.length - 1] ^= 1;
    assert.equal(xchachaOpen(key, nonce, bent, ad), null);
    assert.equal(xchachaOpen(key, nonce, sealed, new Uint8Array(0)), null);
  }
});

test("base64url without padding: round trip, and padding, foreign letters and stray bits refused", () => {
  for (const n of [0, 1, 2, 3, 16, 24]) {
    const b = bytes(n, (i) => 250 - i);
    const text = toBase64Url(b);
    assert.equal(text, Buffer.from(b).toString("base64url"));
    assert.equal(hex(fromBase64Url(text)), hex(b));
  }
  for (const bad of ["AQ==", "A+", "A/", "AR", "A", 5]) assert.equal(fromBase64Url(bad), null, String(bad));
});

test("the proposed file name and the password rule", () => {
  const at = Date.UTC(2026, 11, 19, 23, 59);
  assert.equal(keyFileName("C:", at), "BitLocker-C-2026-12-19.pontrakey");
  assert.equal(keyFileName("Dysk Ż/ 2:", at), "BitLocker-Dysk-2026-12-19.pontrakey");
  assert.equal(passwordLongEnough("123456789"), false);
  assert.equal(passwordLongEnough("1234567890"), true);
  // Ten letters typed, whatever their code units.
  assert.equal(passwordLongEnough("😀".repeat(9)), false);
  assert.equal(passwordLongEnough("😀".repeat(10)), true);
  assert.equal(passwordLongEnough("e\u0301".repeat(10)), true);
});

const random = (b) => randomFillSync(b);
const { subtle } = globalThis.crypto;

test("a sealed key file opens with its password only, and its password is taken in one Unicode form", async () => {
  const keys = [{ id: "4C1A-77", key: "111111-222222-333333-444444-555555-666666-777777-888888" }];
  const text = await sealKeyFile({ drive: "C:", keys, password: "zażółć gęślą", nowMs: 1766188800123, random, subtle });
  const doc = JSON.parse(text);
  assert.deepEqual(Object.keys(doc), ["format", "v", "kdf", "blob"]);
  assert.equal(doc.format, "pontra-bitlocker-key");
  assert.equal(doc.v, 1);
  assert.deepEqual({ ...doc.kdf, salt: undefined }, { alg: "argon2id", m: 65536, t: 3, p: 1, salt: undefined });
  assert.equal(fromBase64Url(doc.kdf.salt).length, 16);
  const blob = fromBase64Url(doc.blob);
  assert.equal(blob[0], 1);
  assert.ok(!text.includes("111111"), "no key in clear");
  // The same password typed with combining accents opens it.
  const opened = await openKeyFile({ text, password: "zaz\u0307o\u0301ł\u0107 ge\u0328s\u0301la\u0328", subtle });
  assert.deepEqual(opened, { drive: "C:", created_at: 1766188800, keys });
  await assert.rejects(openKeyFile({ text, password: "zażółć gęśla", subtle }), (e) => e === "bad_password");
});

test("what is not a key file is told apart from a wrong password", async () => {
  const salt = toBase64Url(bytes(16, (i) => i));
  const good = { format: "pontra-bitlocker-key", v: 1, kdf: { alg: "argon2id", m: 8192, t: 1, p: 1, salt }, blob: toBase64Url(bytes(60, (i) => i)) };
  const variant = (patch) => JSON.stringify({ ...good, ...patch });
  const kdf = (patch) => variant({ kdf: { ...good.kdf, ...patch } });
  const notFiles = ["not json", "[]", "null", variant({ format: "Pontra-Bitlocker-Key" }), variant({ v: 2 }), variant({ v: "1" }),
    variant({ blob: 5 }), variant({ kdf: null }), kdf({ alg: "argon2i" }), kdf({ m: 8191 }), kdf({ m: 1048577 }), kdf({ t: 0 }),
    kdf({ t: 17 }), kdf({ p: 0 }), kdf({ p: 9 }), kdf({ m: 8192.5 }), kdf({ salt: 5 })];
  for (const text of notFiles) {
    assert.equal(readKeyFile(text), null, text);
    await assert.rejects(openKeyFile({ text, password: "whatever12", subtle }), (e) => e === "bad_file", text);
  }
  assert.ok(readKeyFile(kdf({ m: 1048576, t: 16, p: 8 })));
  // Well formed, but nothing sealed under this password: the smallest settings keep this quick.
  await assert.rejects(openKeyFile({ text: variant({}), password: "whatever12", subtle }), (e) => e === "bad_password");
});
