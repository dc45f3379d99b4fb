// A session's chat log, as the consent window and the viewer keep it. The other side's texts arrive unbounded, so
// the log bounds what it keeps: the last CHAT_KEEP lines, each cut at CHAT_CUT characters with a notice, and the
// other side's lines beyond CHAT_PER_SECOND in one second dropped with one notice for the whole flood. Each line
// keeps its time (ms since the epoch) for the sender's line above it.

export const CHAT_KEEP = 500;
export const CHAT_CUT = 4000;
export const CHAT_PER_SECOND = 20;

// The line as shown: at most CHAT_CUT characters, and how many were left out.
export function cutLine(text) {
  const s = String(text ?? "");
  if (s.length <= CHAT_CUT) return { text: s, cut: 0 };
  let chars = 0;
  let end = 0;
  for (const c of s) {
    if (chars === CHAT_CUT) break;
    end += c.length;
    chars += 1;
  }
  if (end === s.length) return { text: s, cut: 0 };
  let cut = 0;
  for (const _ of s.slice(end)) cut += 1;
  return { text: s.slice(0, end), cut };
}

// Adds an entry and drops the oldest beyond CHAT_KEEP.
function keep(log, entry) {
  log.push(entry);
  if (log.length > CHAT_KEEP) log.splice(0, log.length - CHAT_KEEP);
}

export function chatLog() {
  const lines = [];
  const recent = []; // arrival times of the viewer's lines shown within the last second
  let lastDrop = null;

  // One line from the other side at `now` (ms): shown, dropped with the flood notice, or dropped. True when the log
  // changed.
  const peer = (text, now) => {
    while (recent.length && now - recent[0] >= 1000) recent.shift();
    if (recent.length >= CHAT_PER_SECOND) {
      // One notice per flood: a new one only after a whole second without a dropped line.
      const first = lastDrop === null || now - lastDrop >= 1000;
      lastDrop = now;
      if (first) keep(lines, { notice: "flood" });
      return first;
    }
    recent.push(now);
    keep(lines, { own: false, at: now, ...cutLine(text) });
    return true;
  };
  // A line this window sent at `now` (ms): shown as sent, within the same cut.
  const own = (text, now = Date.now()) => keep(lines, { own: true, at: now, ...cutLine(text) });
  return { lines, peer, own };
}
