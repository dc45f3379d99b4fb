// The primitives behind password-protected files: BLAKE2b, Argon2id (version 1.3), XChaCha20-Poly1305 and
// HKDF-SHA256 (the last through the platform's Web Crypto). 64-bit words are kept as pairs of 32-bit halves, low
// half first, so nothing here needs BigInt except the Poly1305 accumulator. No DOM.

const TWO32 = 4294967296;

// --- BLAKE2b (RFC 7693) ---

const B2B_IV = new Uint32Array([
  0xf3bcc908, 0x6a09e667, 0x84caa73b, 0xbb67ae85, 0xfe94f82b, 0x3c6ef372, 0x5f1d36f1, 0xa54ff53a,
  0xade682d1, 0x510e527f, 0x2b3e6c1f, 0x9b05688c, 0xfb41bd6b, 0x1f83d9ab, 0x137e2179, 0x5be0cd19,
]);
const SIGMA = [
  [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15], [14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3],
  [11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4], [7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8],
  [9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13], [2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9],
  [12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11], [13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10],
  [6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5], [10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0],
];

// v[a] += v[b] + m[x], on word pairs.
function add3(v, a, b, m, x) {
  const lo = v[a] + v[b] + (m ? m[x] : 0);
  const hi = v[a + 1] + v[b + 1] + (m ? m[x + 1] : 0) + Math.floor(lo / TWO32);
  v[a] = lo >>> 0;
  v[a + 1] = hi >>> 0;
}
// v[d] = rotr64(v[d] ^ v[a], n) for n of 16, 24, 32 or 63.
function xorRot(v, d, a, n) {
  const lo = v[d] ^ v[a];
  const hi = v[d + 1] ^ v[a + 1];
  if (n === 32) {
    v[d] = hi;
    v[d + 1] = lo;
  } else if (n === 63) {
    v[d] = ((lo << 1) | (hi >>> 31)) >>> 0;
    v[d + 1] = ((hi << 1) | (lo >>> 31)) >>> 0;
  } else {
    v[d] = ((lo >>> n) | (hi << (32 - n))) >>> 0;
    v[d + 1] = ((hi >>> n) | (lo << (32 - n))) >>> 0;
  }
}

function b2bMix(v, m, a, b, c, d, x, y) {
  add3(v, a, b, m, x);
  xorRot(v, d, a, 32);
  add3(v, c, d, null, 0);
  xorRot(v, b, c, 24);
  add3(v, a, b, m, y);
  xorRot(v, d, a, 16);
  add3(v, c, d, null, 0);
  xorRot(v, b, c, 63);
}

function b2bCompress(h, block, count, last) {
  const v = new Uint32Array(32);
  const m = new Uint32Array(32);
  for (let i = 0; i < 32; i++) m[i] = block[4 * i] | (block[4 * i + 1] << 8) | (block[4 * i + 2] << 16) | (block[4 * i + 3] << 24);
  v.set(h, 0);
  v.set(B2B_IV, 16);
  v[24] ^= count >>> 0;
  v[25] ^= Math.floor(count / TWO32);
  if (last) {
    v[28] = ~v[28] >>> 0;
    v[29] = ~v[29] >>> 0;
  }
  for (let r = 0; r < 12; r++) {
    const s = SIGMA[r % 10];
    b2bMix(v, m, 0, 8, 16, 24, 2 * s[0], 2 * s[1]);
    b2bMix(v, m, 2, 10, 18, 26, 2 * s[2], 2 * s[3]);
    b2bMix(v, m, 4, 12, 20, 28, 2 * s[4], 2 * s[5]);
    b2bMix(v, m, 6, 14, 22, 30, 2 * s[6], 2 * s[7]);
    b2bMix(v, m, 0, 10, 20, 30, 2 * s[8], 2 * s[9]);
    b2bMix(v, m, 2, 12, 22, 24, 2 * s[10], 2 * s[11]);
    b2bMix(v, m, 4, 14, 16, 26, 2 * s[12], 2 * s[13]);
    b2bMix(v, m, 6, 8, 18, 28, 2 * s[14], 2 * s[15]);
  }
  for (let i = 0; i < 16; i++) h[i] ^= v[i] ^ v[i + 16];
}

// BLAKE2b without a key, `outLen` 1 to 64 bytes, over the concatenation of `parts`.
export function blake2b(outLen, ...parts) {
  const h = new Uint32Array(B2B_IV);
  h[0] ^= 0x01010000 ^ outLen;
  const block = new Uint8Array(128);
  let fill = 0;
  let count = 0;
  for (const part of parts) {
    for (let i = 0; i < part.length; i++) {
      if (fill === 128) {
        count += 128;
        b2bCompress(h, block, count, false);
        fill = 0;
      }
      block[fill++] = part[i];
    }
  }
  count += fill;
  block.fill(0, fill);
  b2bCompress(h, block, count, true);
  const out = new Uint8Array(outLen);
  for (let i = 0; i < outLen; i++) out[i] = h[i >> 2] >>> (8 * (i & 3));
  return out;
}

// --- Argon2id (RFC 9106) ---

const le32 = (n) => new Uint8Array([n & 255, (n >>> 8) & 255, (n >>> 16) & 255, (n >>> 24) & 255]);

// Argon2's variable-length hash H', built from BLAKE2b.
function blake2bLong(outLen, input) {
  if (outLen <= 64) return blake2b(outLen, le32(outLen), input);
  const out = new Uint8Array(outLen);
  let v = blake2b(64, le32(outLen), input);
  out.set(v.subarray(0, 32), 0);
  let pos = 32;
  while (outLen - pos > 64) {
    v = blake2b(64, v);
    out.set(v.subarray(0, 32), pos);
    pos += 32;
  }
  out.set(blake2b(outLen - pos, v), pos);
  return out;
}

// The high 32 bits of the 64-bit product of two unsigned 32-bit numbers.
function mulHi(a, b) {
  const a0 = a & 0xffff, a1 = a >>> 16, b0 = b & 0xffff, b1 = b >>> 16;
  const mid = a0 * b1 + a1 * b0;
  const low = a0 * b0 + (mid & 0xffff) * 65536;
  return (a1 * b1 + ((mid / 65536) | 0) + ((low / TWO32) | 0)) >>> 0;
}

// The mixing function of the compression, with x + y + 2 * lo(x) * lo(y) in place of the additions; written out
// in full because it runs a hundred million times for one file.
function gb(v, a, b, c, d) {
  let al = v[a], ah = v[a + 1], bl = v[b], bh = v[b + 1], cl = v[c], ch = v[c + 1], dl = v[d], dh = v[d + 1];
  let xl, xh, yl, a0, a1, b0, b1, mid, low, pLo, pHi, lo;
  xl = al >>> 0; yl = bl >>> 0;
  a0 = xl & 0xffff; a1 = xl >>> 16; b0 = yl & 0xffff; b1 = yl >>> 16;
  mid = a0 * b1 + a1 * b0;
  low = a0 * b0 + (mid & 0xffff) * 65536;
  pLo = low >>> 0;
  pHi = (a1 * b1 + ((mid / 65536) | 0) + ((low / TWO32) | 0)) >>> 0;
  lo = xl + yl + ((pLo << 1) >>> 0);
  ah = ((ah >>> 0) + (bh >>> 0) + (((pHi << 1) | (pLo >>> 31)) >>> 0) + ((lo / TWO32) | 0)) >>> 0;
  al = lo >>> 0;
  xl = dl ^ al; xh = dh ^ ah;
  dl = xh; dh = xl;
  xl = cl >>> 0; yl = dl >>> 0;
  a0 = xl & 0xffff; a1 = xl >>> 16; b0 = yl & 0xffff; b1 = yl >>> 16;
  mid = a0 * b1 + a1 * b0;
  low = a0 * b0 + (mid & 0xffff) * 65536;
  pLo = low >>> 0;
  pHi = (a1 * b1 + ((mid / 65536) | 0) + ((low / TWO32) | 0)) >>> 0;
  lo = xl + yl + ((pLo << 1) >>> 0);
  ch = ((ch >>> 0) + (dh >>> 0) + (((pHi << 1) | (pLo >>> 31)) >>> 0) + ((lo / TWO32) | 0)) >>> 0;
  cl = lo >>> 0;
  xl = bl ^ cl; xh = bh ^ ch;
  bl = (xl >>> 24) | (xh << 8); bh = (xh >>> 24) | (xl << 8);
  xl = al >>> 0; yl = bl >>> 0;
  a0 = xl & 0xffff; a1 = xl >>> 16; b0 = yl & 0xffff; b1 = yl >>> 16;
  mid = a0 * b1 + a1 * b0;
  low = a0 * b0 + (mid & 0xffff) * 65536;
  pLo = low >>> 0;
  pHi = (a1 * b1 + ((mid / 65536) | 0) + ((low / TWO32) | 0)) >>> 0;
  lo = xl + yl + ((pLo << 1) >>> 0);
  ah = ((ah >>> 0) + (bh >>> 0) + (((pHi << 1) | (pLo >>> 31)) >>> 0) + ((lo / TWO32) | 0)) >>> 0;
  al = lo >>> 0;
  xl = dl ^ al; xh = dh ^ ah;
  dl = (xl >>> 16) | (xh << 16); dh = (xh >>> 16) | (xl << 16);
  xl = cl >>> 0; yl = dl >>> 0;
  a0 = xl & 0xffff; a1 = xl >>> 16; b0 = yl & 0xffff; b1 = yl >>> 16;
  mid = a0 * b1 + a1 * b0;
  low = a0 * b0 + (mid & 0xffff) * 65536;
  pLo = low >>> 0;
  pHi = (a1 * b1 + ((mid / 65536) | 0) + ((low / TWO32) | 0)) >>> 0;
  lo = xl + yl + ((pLo << 1) >>> 0);
  ch = ((ch >>> 0) + (dh >>> 0) + (((pHi << 1) | (pLo >>> 31)) >>> 0) + ((lo / TWO32) | 0)) >>> 0;
  cl = lo >>> 0;
  xl = bl ^ cl; xh = bh ^ ch;
  bl = (xl << 1) | (xh >>> 31); bh = (xh << 1) | (xl >>> 31);
  v[a] = al; v[a + 1] = ah; v[b] = bl; v[b + 1] = bh; v[c] = cl; v[c + 1] = ch; v[d] = dl; v[d + 1] = dh;
}

// The permutation P over 16 words given by their word indices.
function permute(v, w) {
  gb(v, w[0], w[4], w[8], w[12]);
  gb(v, w[1], w[5], w[9], w[13]);
  gb(v, w[2], w[6], w[10], w[14]);
  gb(v, w[3], w[7], w[11], w[15]);
  gb(v, w[0], w[5], w[10], w[15]);
  gb(v, w[1], w[6], w[11], w[12]);
  gb(v, w[2], w[7], w[8], w[13]);
  gb(v, w[3], w[4], w[9], w[14]);
}

// Half-word offsets of the rows and columns of a block seen as 8 × 8 pairs of words.
const ROWS = [], COLS = [];
for (let i = 0; i < 8; i++) {
  const row = [], col = [];
  for (let j = 0; j < 16; j++) row.push(2 * (16 * i + j));
  for (let j = 0; j < 8; j++) col.push(2 * (2 * i + 16 * j), 2 * (2 * i + 16 * j + 1));
  ROWS.push(row);
  COLS.push(col);
}

const R = new Uint32Array(256), Q = new Uint32Array(256);
// mem[next] = G(mem[prev], mem[ref]) (xor the old next block when `xor`); blocks are 256 half-words.
function fillBlock(mem, prev, ref, next, xor) {
  for (let i = 0; i < 256; i++) R[i] = mem[prev + i] ^ mem[ref + i];
  Q.set(R);
  for (let i = 0; i < 8; i++) permute(R, ROWS[i]);
  for (let i = 0; i < 8; i++) permute(R, COLS[i]);
  if (xor) for (let i = 0; i < 256; i++) mem[next + i] ^= Q[i] ^ R[i];
  else for (let i = 0; i < 256; i++) mem[next + i] = Q[i] ^ R[i];
}

function bytesToWords(bytes, mem, at) {
  for (let i = 0; i < 256; i++) {
    mem[at + i] = (bytes[4 * i] | (bytes[4 * i + 1] << 8) | (bytes[4 * i + 2] << 16) | (bytes[4 * i + 3] << 24)) >>> 0;
  }
}

// Argon2id, version 1.3. `m` in KiB, `t` passes, `p` lanes; `secret` and `ad` optional.
export function argon2id({ password, salt, m, t, p, length, secret = new Uint8Array(0), ad = new Uint8Array(0) }) {
  const h0 = blake2b(64, le32(p), le32(length), le32(m), le32(t), le32(0x13), le32(2),
    le32(password.length), password, le32(salt.length), salt, le32(secret.length), secret, le32(ad.length), ad);
  const segment = Math.floor(m / (4 * p));
  const laneLen = 4 * segment;
  const blocks = p * laneLen;
  const mem = new Uint32Array(blocks * 256);
  for (let l = 0; l < p; l++) {
    bytesToWords(blake2bLong(1024, concat(h0, le32(0), le32(l))), mem, l * laneLen * 256);
    bytesToWords(blake2bLong(1024, concat(h0, le32(1), le32(l))), mem, (l * laneLen + 1) * 256);
  }
  const zero = new Uint32Array(256), input = new Uint32Array(256), address = new Uint32Array(256);
  const addrMem = new Uint32Array(256 * 3);
  const nextAddresses = () => {
    input[12] += 1;
    addrMem.set(zero, 0);
    addrMem.set(input, 256);
    fillBlock(addrMem, 0, 256, 512, false);
    addrMem.set(addrMem.subarray(512, 768), 256);
    fillBlock(addrMem, 0, 256, 512, false);
    address.set(addrMem.subarray(512, 768));
  };
  for (let pass = 0; pass < t; pass++) {
    for (let slice = 0; slice < 4; slice++) {
      for (let lane = 0; lane < p; lane++) {
        const independent = pass === 0 && slice < 2;
        if (independent) {
          input.fill(0);
          input[0] = pass;
          input[2] = lane;
          input[4] = slice;
          input[6] = blocks;
          input[8] = t;
          input[10] = 2;
        }
        let start = 0;
        if (pass === 0 && slice === 0) {
          start = 2;
          if (independent) nextAddresses();
        }
        let cur = lane * laneLen + slice * segment + start;
        let prev = cur % laneLen === 0 ? cur + laneLen - 1 : cur - 1;
        for (let i = start; i < segment; i++, cur++, prev++) {
          if (cur % laneLen === 1) prev = cur - 1;
          let j1, j2;
          if (independent) {
            if (i % 128 === 0) nextAddresses();
            j1 = address[2 * (i % 128)];
            j2 = address[2 * (i % 128) + 1];
          } else {
            j1 = mem[prev * 256];
            j2 = mem[prev * 256 + 1];
          }
          const refLane = pass === 0 && slice === 0 ? lane : j2 % p;
          const same = refLane === lane;
          let area;
          if (pass === 0) {
            area = slice === 0 ? i - 1 : slice * segment + (same ? i - 1 : i === 0 ? -1 : 0);
          } else {
            area = laneLen - segment + (same ? i - 1 : i === 0 ? -1 : 0);
          }
          const x = mulHi(j1, j1);
          const rel = area - 1 - mulHi(area, x);
          const startPos = pass !== 0 && slice !== 3 ? (slice + 1) * segment : 0;
          const ref = refLane * laneLen + ((startPos + rel) % laneLen);
          fillBlock(mem, prev * 256, ref * 256, cur * 256, pass !== 0);
        }
      }
    }
  }
  const final = new Uint32Array(256);
  for (let l = 0; l < p; l++) {
    const at = (l * laneLen + laneLen - 1) * 256;
    for (let i = 0; i < 256; i++) final[i] ^= mem[at + i];
  }
  const bytes = new Uint8Array(1024);
  for (let i = 0; i < 256; i++) {
    bytes[4 * i] = final[i];
    bytes[4 * i + 1] = final[i] >>> 8;
    bytes[4 * i + 2] = final[i] >>> 16;
    bytes[4 * i + 3] = final[i] >>> 24;
  }
  mem.fill(0);
  return blake2bLong(length, bytes);
}

export function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, x) => n + x.length, 0));
  let at = 0;
  for (const x of parts) {
    out.set(x, at);
    at += x.length;
  }
  return out;
}

// --- ChaCha20, HChaCha20, Poly1305 (RFC 8439) and XChaCha20-Poly1305 ---

const rotl = (x, n) => (x << n) | (x >>> (32 - n));
function quarter(s, a, b, c, d) {
  s[a] = (s[a] + s[b]) | 0; s[d] = rotl(s[d] ^ s[a], 16);
  s[c] = (s[c] + s[d]) | 0; s[b] = rotl(s[b] ^ s[c], 12);
  s[a] = (s[a] + s[b]) | 0; s[d] = rotl(s[d] ^ s[a], 8);
  s[c] = (s[c] + s[d]) | 0; s[b] = rotl(s[b] ^ s[c], 7);
}
function rounds(s) {
  for (let i = 0; i < 10; i++) {
    quarter(s, 0, 4, 8, 12); quarter(s, 1, 5, 9, 13); quarter(s, 2, 6, 10, 14); quarter(s, 3, 7, 11, 15);
    quarter(s, 0, 5, 10, 15); quarter(s, 1, 6, 11, 12); quarter(s, 2, 7, 8, 13); quarter(s, 3, 4, 9, 14);
  }
}
const word = (b, i) => b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (b[i + 3] << 24);
const SIGMA_WORDS = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574];

function initState(key, words) {
  const s = new Int32Array(16);
  s.set(SIGMA_WORDS, 0);
  for (let i = 0; i < 8; i++) s[4 + i] = word(key, 4 * i);
  s.set(words, 12);
  return s;
}

// The 32-byte subkey of XChaCha20 from the key and the first 16 bytes of the nonce.
export function hchacha20(key, nonce16) {
  const s = initState(key, [word(nonce16, 0), word(nonce16, 4), word(nonce16, 8), word(nonce16, 12)]);
  rounds(s);
  const out = new Uint8Array(32);
  const pick = [0, 1, 2, 3, 12, 13, 14, 15];
  pick.forEach((w, i) => {
    for (let k = 0; k < 4; k++) out[4 * i + k] = s[w] >>> (8 * k);
  });
  return out;
}

// ChaCha20 of RFC 8439 (12-byte nonce), `data` xored with the key stream from block `counter`.
export function chacha20(key, nonce12, counter, data) {
  const out = new Uint8Array(data.length);
  const n = [word(nonce12, 0), word(nonce12, 4), word(nonce12, 8)];
  for (let at = 0; at < data.length; at += 64, counter++) {
    const init = initState(key, [counter, ...n]);
    const s = Int32Array.from(init);
    rounds(s);
    for (let i = 0; i < 64 && at + i < data.length; i++) {
      const w = (s[i >> 2] + init[i >> 2]) | 0;
      out[at + i] = data[at + i] ^ (w >>> (8 * (i & 3)));
    }
  }
  return out;
}

const leNumber = (bytes) => {
  let n = 0n;
  for (let i = bytes.length - 1; i >= 0; i--) n = (n << 8n) | BigInt(bytes[i]);
  return n;
};

export function poly1305(key32, msg) {
  const r = leNumber(key32.subarray(0, 16)) & 0x0ffffffc0ffffffc0ffffffc0fffffffn;
  const s = leNumber(key32.subarray(16, 32));
  const P = (1n << 130n) - 5n;
  let acc = 0n;
  for (let at = 0; at < msg.length; at += 16) {
    const chunk = msg.subarray(at, Math.min(at + 16, msg.length));
    acc = ((acc + leNumber(chunk) + (1n << BigInt(8 * chunk.length))) * r) % P;
  }
  acc = (acc + s) & ((1n << 128n) - 1n);
  const out = new Uint8Array(16);
  for (let i = 0; i < 16; i++) out[i] = Number((acc >> BigInt(8 * i)) & 255n);
  return out;
}

const le64 = (n) => concat(le32(n >>> 0), le32(Math.floor(n / TWO32)));
const pad16 = (n) => new Uint8Array((16 - (n % 16)) % 16);

function aeadTag(key, nonce12, ad, ct) {
  const polyKey = chacha20(key, nonce12, 0, new Uint8Array(32));
  return poly1305(polyKey, concat(ad, pad16(ad.length), ct, pad16(ct.length), le64(ad.length), le64(ct.length)));
}

function xnonce(key, nonce24) {
  return [hchacha20(key, nonce24.subarray(0, 16)), concat(new Uint8Array(4), nonce24.subarray(16, 24))];
}

// XChaCha20-Poly1305 (the IETF construction): the ciphertext followed by its 16-byte tag.
export function xchachaSeal(key, nonce24, plain, ad) {
  const [sub, n12] = xnonce(key, nonce24);
  const ct = chacha20(sub, n12, 1, plain);
  return concat(ct, aeadTag(sub, n12, ad, ct));
}

// The plaintext, or null when the tag does not match.
export function xchachaOpen(key, nonce24, sealed, ad) {
  if (sealed.length < 16) return null;
  const [sub, n12] = xnonce(key, nonce24);
  const ct = sealed.subarray(0, sealed.length - 16);
  const tag = aeadTag(sub, n12, ad, ct);
  let diff = 0;
  for (let i = 0; i < 16; i++) diff |= tag[i] ^ sealed[ct.length + i];
  return diff === 0 ? chacha20(sub, n12, 1, ct) : null;
}

// HKDF-SHA256 without salt, 32 bytes.
export async function hkdf32(subtle, ikm, info) {
  const key = await subtle.importKey("raw", ikm, "HKDF", false, ["deriveBits"]);
  const bits = await subtle.deriveBits({ name: "HKDF", hash: "SHA-256", salt: new Uint8Array(0), info }, key, 256);
  return new Uint8Array(bits);
}

// --- base64url without padding ---

const B64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
export function toBase64Url(bytes) {
  let out = "";
  for (let i = 0; i < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | ((bytes[i + 1] ?? 0) << 8) | (bytes[i + 2] ?? 0);
    const chars = Math.min(4, Math.ceil(((bytes.length - i) * 8) / 6));
    for (let k = 0; k < chars; k++) out += B64URL[(n >>> (18 - 6 * k)) & 63];
  }
  return out;
}
// The bytes, or null for text outside the alphabet, with padding or with stray bits.
export function fromBase64Url(text) {
  if (typeof text !== "string" || text.length % 4 === 1) return null;
  const out = new Uint8Array(Math.floor((text.length * 6) / 8));
  let acc = 0, bits = 0, at = 0;
  for (const ch of text) {
    const v = B64URL.indexOf(ch);
    if (v < 0) return null;
    acc = ((acc << 6) | v) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[at++] = (acc >>> bits) & 255;
    }
  }
  if (bits > 0 && (acc & ((1 << bits) - 1)) !== 0) return null;
  return out;
}
