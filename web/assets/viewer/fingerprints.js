// The DTLS fingerprint list of an SDP, written the way the native side writes it: "algorithm VALUE" entries with
// the algorithm in lower case and the value in upper case (ASCII letters only), sorted by bytes, without repeats,
// joined by ",".

const PREFIX = "a=fingerprint:";
const asciiLower = (s) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());
const asciiUpper = (s) => s.replace(/[a-z]/g, (c) => c.toUpperCase());
const trim = (s) => s.replace(/^[\s]+|[\s]+$/g, "");

export function normalizeFingerprint(value) {
  const v = trim(value);
  const space = v.indexOf(" ");
  if (space < 0) return null;
  return `${asciiLower(v.slice(0, space))} ${asciiUpper(trim(v.slice(space + 1)))}`;
}

const bytesLess = (a, b) => {
  const ea = new TextEncoder().encode(a);
  const eb = new TextEncoder().encode(b);
  for (let i = 0; i < Math.min(ea.length, eb.length); i++) if (ea[i] !== eb[i]) return ea[i] - eb[i];
  return ea.length - eb.length;
};

export function fingerprintList(sdp) {
  const lines = String(sdp).split("\n");
  if (lines.length && lines[lines.length - 1] === "") lines.pop();
  const entries = new Set();
  for (const raw of lines) {
    const line = trim(raw);
    if (!line.startsWith(PREFIX)) continue;
    const entry = normalizeFingerprint(line.slice(PREFIX.length));
    if (entry !== null) entries.add(entry);
  }
  return [...entries].sort(bytesLess).join(",");
}
