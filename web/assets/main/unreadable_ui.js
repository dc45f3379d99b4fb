// A list whose file could not be read, said in words where the person looks at that list: what was lost, what that
// means now, and where the old file is (the path shown as text).
import { h, replace } from "../lib/dom.js";
import { unreadableRows, unreadableTexts } from "./unreadable.js";

export function unreadableNote(t, row) {
  const said = unreadableTexts(row);
  return h("div", { class: "list-unreadable", dataset: { list: row.list } },
    h("p", {}, h("strong", {}, t(said.title)), " ", t(said.effect)),
    h("p", {}, t(said.where), " ", h("span", { class: "path-text" }, said.path)),
    said.kept ? h("p", {}, t(said.kept)) : null);
}

// The place of one list's note; `update` takes the `unreadable_lists` answer and rebuilds only on a change.
export function unreadableBox(t, list, id) {
  const root = h("div", { id });
  let last = null;
  const update = (answer) => {
    const row = unreadableRows(answer).find((r) => r.list === list) ?? null;
    const key = JSON.stringify(row);
    if (key === last) return;
    last = key;
    replace(root, row ? unreadableNote(t, row) : null);
  };
  return { root, update };
}
