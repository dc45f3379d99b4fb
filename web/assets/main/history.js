// Past sessions as the journals tell them: the list's rows (newest first, a page at a time), one session's entries
// as lines, the recordings and the report a session left. Journal texts came from peers and pages: they are
// handed on as text only.
import { reportDocument, reportLabels } from "../viewer/report.js";
import { journalExtra, journalFacts, journalSections } from "../lib/journal_report.js";
import { formatId } from "../lib/format.js";
import { blockableId } from "./security.js";
import { journalSentence } from "../lib/journal_words.js";

export const HISTORY_PAGE = 10;

const str = (v) => (typeof v === "string" ? v : "");
const num = (v) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);

// One row per journal summary; the list comes newest first from `journal_list` and keeps that order.
export function historyRows(list) {
  if (!Array.isArray(list)) return [];
  return list
    .filter((s) => s && typeof s.file === "string" && s.file !== "")
    .map((s) => {
      const viewer = s.role === "viewer";
      return {
        file: s.file,
        viewer,
        session: str(s.session),
        // At this computer the peer is the viewer; in the viewer's own journal it is the computer it reached.
        who: viewer ? str(s.target_name) || str(s.target) : str(s.peer_name) || str(s.peer_id),
        peerId: viewer ? str(s.target) : str(s.peer_id),
        peerName: viewer ? str(s.target_name) : str(s.peer_name),
        started: num(s.started),
        durationS: num(s.duration_s),
        complete: s.complete === true,
        reason: typeof s.reason === "string" ? s.reason : null,
      };
    });
}

// The device that called this computer in the row's session, as it can be blocked: {fromId, name}, or null for a
// session this computer made (the other side is no caller) or a peer without a device ID.
export function callerOf(row) {
  return row && !row.viewer && blockableId(row.peerId) ? { fromId: row.peerId, name: row.peerName } : null;
}

// The rows of page `page` (from 0) and whether there are pages before and after it.
export function historyPage(rows, page, size = HISTORY_PAGE) {
  const pages = Math.max(1, Math.ceil(rows.length / size));
  const at = Math.min(Math.max(0, page), pages - 1);
  return { rows: rows.slice(at * size, at * size + size), page: at, pages, newer: at > 0, older: at < pages - 1 };
}

// The entries of one journal as {t, kind, text} in words; the opening line is the session's head, not an entry.
export function entryLines(entries, t) {
  if (!Array.isArray(entries)) return [];
  return entries
    .filter((e) => e && typeof e === "object" && typeof e.k === "string" && e.k !== "journal")
    .map((e) => ({ t: num(e.t), ...journalSentence(t, e) }));
}

// The recordings the session left: the paths of its "recording" entries, then those this computer recorded of it
// (`kept`, from `rec_list`), each once, in order.
export function recordingPaths(entries, kept = []) {
  const out = [];
  const add = (p) => {
    if (typeof p === "string" && p !== "" && !out.includes(p)) out.push(p);
  };
  for (const e of Array.isArray(entries) ? entries : []) {
    if (e && e.k === "recording" && Array.isArray(e.files)) e.files.forEach(add);
  }
  if (Array.isArray(kept)) kept.forEach(add);
  return out;
}

// The report of a past session, for the renderer: the session's facts, files, timeline, clipboard exchanges and
// accepted terms from its journal, and the texts of its last "report" entry, if any. `t` words it in the page's
// language; `now` is when the report is made.
export function pastReport(row, entries, t, now = new Date()) {
  const list = Array.isArray(entries) ? entries : [];
  const facts = journalFacts(list);
  const head = facts.head;
  const written = [...list].reverse().find((e) => e && e.k === "report") || {};
  const end = row.started + row.durationS * 1000;
  // At this computer the technician is the peer, known by its device ID; in the viewer's own journal the client is.
  const peer = formatId(row.peerId);
  return reportDocument({
    lang: t.lang,
    target: row.viewer ? peer : "",
    tech: str(written.tech) || str(head.tech) || (row.viewer ? "" : row.peerName),
    company: str(written.company),
    contact: row.viewer ? "" : peer,
    startedAt: row.started,
    endedAt: end,
    now,
    perm: written.perm || facts.perm || {},
    fields: written,
    shots: [],
    parts: { client: { computer: row.viewer ? str(head.target_name) : str(head.host_name) }, financeEvents: facts.financeEvents },
    files: facts.files,
    extra: journalExtra(t, facts, { hosted: !row.viewer, who: row.peerName }),
    sections: journalSections(t, list, facts),
    labels: reportLabels(t),
  });
}
