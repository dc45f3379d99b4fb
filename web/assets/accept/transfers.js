// A transfer of the session as the drawer lists it: what moved and which way in words, its sizes as people write
// them, and whether it can still be stopped. Changes made with the file manager (rename, new folder, delete,
// browsing) are actions, listed without progress or a stop button.
import { formatSize } from "../lib/format.js";
import { transferFiles } from "./questions.js";

// The states after which a transfer has nothing left to stop; "denied" is a copy refused here or not answered in time.
const ENDED = new Set(["done", "cancelled", "error", "failed", "denied"]);
const STATE_WORDS = { done: "done", cancelled: "cancelled", error: "failed", failed: "failed", denied: "denied" };

const names = (files) => transferFiles(files).filter((n) => n !== "?");
const count = (v) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);

// {text, sizes: text or null, progress: {done, total} or null, stoppable, state: text or null}
export function transferLine(t, x, lang = "pl") {
  const done = count(x.done);
  const total = count(x.total);
  const toHost = x.direction !== "from_host";
  if (x.kind === "fm") {
    const [first = "", second = ""] = names(x.files);
    const key = { browse: first ? "dr.tr_browse" : "dr.tr_browse_any", rename: "dr.tr_rename", mkdir: "dr.tr_mkdir",
      delete: "dr.tr_delete" }[x.state] || "dr.tr_change";
    const text = t(key, { path: first, from: first, to: second, files: names(x.files).join(", ") });
    return { text, sizes: null, progress: null, stoppable: false, state: null };
  }
  if (x.kind === "text" || x.kind === "image") {
    const key = `dr.tr_${x.kind}_${toHost ? "to_host" : "from_host"}`;
    const text = x.kind === "text" ? t(key, { count: total }) : t(key, { size: formatSize(total, lang) });
    return { text, sizes: null, progress: null, stoppable: false, state: null };
  }
  const list = names(x.files);
  const files = list.length ? list.join(", ") : t("dr.tr_files_unnamed");
  const text = t(toHost ? "dr.tr_to_host" : "dr.tr_from_host", { files });
  const ended = ENDED.has(x.state) || (typeof x.state === "string" && x.state.startsWith("saved_"));
  const sizes = total > 0 ? t("dr.tr_sizes", { done: formatSize(done, lang), total: formatSize(total, lang) }) : null;
  let state = null;
  if (ended) {
    state = x.state.startsWith("saved_") ? t("dr.tr_state.saved", { folder: x.state.slice(6) })
      : t(`dr.tr_state.${STATE_WORDS[x.state]}`);
  } else if (total === 0) {
    state = t("dr.tr_state.preparing");
  }
  return { text, sizes, progress: !ended && total > 0 ? { done, total } : null, stoppable: !ended, state };
}
