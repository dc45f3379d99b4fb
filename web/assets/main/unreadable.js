// The host's lists whose files could not be read when the host loaded them, as `unreadable_lists` answers: the list
// started empty, and its old file was moved aside (or, when that failed, left where it was and never saved over).

// The lists, in the order they are told.
export const UNREADABLE_LISTS = ["blocked", "trusted", "invites"];

// One row per known list, in that order; entries without a list or a path are left out.
export function unreadableRows(answer) {
  if (!Array.isArray(answer)) return [];
  return UNREADABLE_LISTS.map((list) => answer.find((e) => e && e.list === list && typeof e.path === "string"))
    .filter(Boolean)
    .map((e) => ({ list: e.list, path: e.path, movedTo: typeof e.moved_to === "string" ? e.moved_to : null }));
}

// The text keys of a row: what could not be read, what that means now, and where the old file is (the path follows
// the last text).
export function unreadableTexts(row) {
  return {
    title: `lists.${row.list}_title`,
    effect: `lists.${row.list}_effect`,
    where: row.movedTo ? "lists.moved" : "lists.kept",
    path: row.movedTo ?? row.path,
    kept: row.movedTo ? null : "lists.kept_effect",
  };
}
