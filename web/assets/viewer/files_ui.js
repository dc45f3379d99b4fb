// The file-manager panel of the viewer: this computer's folders beside the host's, a button per entry that copies
// it into the folder open on the other side, and the list of transfers.
import { h } from "../lib/dom.js";
import { errorLine, errorText } from "../lib/errors.js";
import { formatSize } from "../lib/format.js";
import { baseName } from "./files.js";

const UP_ICON = "↑";

// The open change of the remote pane: a name to give, or a deletion to confirm, and then its wait or its error.
function changeForm(t, edit, act) {
  const busy = !!edit.busy;
  const status = busy
    ? h("p", { class: edit.consent ? "status consent" : "status", role: "status" },
      t(edit.consent ? "viewer.wait.change" : "viewer.files.working"))
    : null;
  const error = edit.error ? h("p", { class: "error", role: "alert" }, ...errorLine(t, errorText(t, edit.error))) : null;
  const cancel = h("button", { type: "button", class: "cancel", disabled: busy, on: { click: () => act.changeClose() } },
    t("common.cancel"));
  if (edit.kind === "delete") {
    return h("form", { class: "change", dataset: { kind: edit.kind },
      on: { submit: (ev) => { ev.preventDefault(); act.changeSubmit(); } } },
      h("p", {}, t("viewer.files.delete_ask", { name: baseName(edit.path) })),
      h("div", { class: "actions" },
        h("button", { type: "submit", class: "danger", disabled: busy }, t("viewer.files.delete")), cancel),
      status, error);
  }
  const input = h("input", { type: "text", name: "name", value: edit.name || "", disabled: busy, autocomplete: "off",
    spellcheck: "false", "aria-invalid": edit.error === "err.fm_bad_name" ? "true" : null });
  return h("form", { class: "change", dataset: { kind: edit.kind },
    on: { submit: (ev) => { ev.preventDefault(); act.changeSubmit(input.value); } } },
    h("label", {}, t(edit.kind === "rename" ? "viewer.files.new_name" : "viewer.files.folder_name"), input),
    h("div", { class: "actions" }, h("button", { type: "submit", class: "primary", disabled: busy }, t("viewer.files.ok")), cancel),
    status, error);
}

// Rename and Delete of a host entry.
function remoteEntryTools(t, e, act, busy) {
  if (e.prot) return [];
  return [
    h("button", { type: "button", class: "rename", disabled: busy, "aria-label": t("viewer.files.rename_item", { name: e.name }),
      title: t("viewer.files.rename"), on: { click: () => act.changeBegin("rename", e) } }, t("viewer.files.rename")),
    h("button", { type: "button", class: "delete", disabled: busy, "aria-label": t("viewer.files.delete_item", { name: e.name }),
      title: t("viewer.files.delete"), on: { click: () => act.changeBegin("delete", e) } }, t("viewer.files.delete")),
  ];
}

// The places a listing starts with, by their names in words; a name in a folder is the file's own.
const PLACES = { home: "home", desktop: "desktop", documents: "documents", downloads: "downloads", "/": "root" };
export function entryName(t, e, inFolder) {
  return !inFolder && Object.prototype.hasOwnProperty.call(PLACES, e.name) ? t(`viewer.files.place.${PLACES[e.name]}`) : e.name;
}

function pane(t, side, view, other, act) {
  const open = side === "local" ? act.openLocal : act.openRemote;
  const copy = side === "local" ? act.upload : act.download;
  // Items go into the folder open on the other side; the places list is no folder.
  const canCopy = other && typeof other.path === "string" && other.path !== "";
  const remote = side === "remote";
  const inFolder = typeof view.path === "string" && view.path !== "";
  const changing = remote && !!view.edit?.busy;
  const rows = view.entries.map((e) => {
    const name = entryName(t, e, inFolder);
    // The whole disk is a place to open, never something to copy in one go.
    const whole = e.dir && e.path === "/";
    return h("li", { class: e.dir ? "dir" : "file", dataset: { path: e.path } },
      e.dir
        ? h("button", { type: "button", class: "name", title: e.path, on: { click: () => open(e.path) } }, name)
        : h("span", { class: "name", title: e.path }, name),
      h("span", { class: "size" }, e.dir ? "" : formatSize(e.size, t.lang)),
      whole ? null : h("button", { type: "button", class: "copy", disabled: !canCopy || e.prot,
        "aria-label": t(side === "local" ? "viewer.files.upload_item" : "viewer.files.download_item", { name }),
        title: t(side === "local" ? "viewer.files.upload" : "viewer.files.download"),
        on: { click: () => copy(e) } }, t(side === "local" ? "viewer.files.upload" : "viewer.files.download")),
      ...(remote && inFolder ? remoteEntryTools(t, e, act, changing) : []));
  });
  return h("section", { class: "pane", dataset: { side }, "aria-label": t(`viewer.files.${side}`) },
    h("header", {},
      h("h2", {}, t(`viewer.files.${side}`)),
      h("button", { type: "button", class: "icon", "aria-label": t("viewer.files.up"), title: t("viewer.files.up"),
        disabled: view.parent === null || view.parent === undefined, on: { click: () => open(view.parent) } }, UP_ICON),
      h("span", { class: "path", title: view.path || "" }, view.path || t("viewer.files.places")),
      remote ? h("button", { type: "button", class: "mkdir", disabled: !inFolder || changing,
        on: { click: () => act.changeBegin("mkdir") } }, t("viewer.files.mkdir")) : null,
      remote ? h("button", { type: "button", class: "send-pick", disabled: !inFolder,
        on: { click: () => act.sendPicked() } }, t("viewer.files.send_pick")) : null),
    remote && view.edit ? changeForm(t, view.edit, act) : null,
    view.error ? h("p", { class: "error", role: "alert" }, ...errorLine(t, errorText(t, view.error))) : null,
    view.loading
      ? h("p", { class: view.consent ? "loading consent" : "loading", role: "status" },
        t(view.consent ? "viewer.wait.browse" : "viewer.files.loading"))
      : null,
    h("ul", { class: "entries" }, rows),
    view.more ? h("p", { class: "more" }, t("viewer.files.more")) : null);
}

// One transfer: what, its state or translated error, progress, Cancel while it runs, "Show in folder" when received.
export function transferRow(t, tr, act) {
  const progress = tr.total > 0 ? `${formatSize(tr.done, t.lang)} / ${formatSize(tr.total, t.lang)}` : "";
  const state = tr.state === "error" ? errorLine(t, errorText(t, tr.error))
    : tr.state === "consent" ? [t(tr.kind === "down" ? "viewer.wait.download" : "viewer.wait.upload")]
    : [t(`viewer.files.state.${tr.state}`)];
  const active = tr.state === "waiting" || tr.state === "consent" || tr.state === "running";
  return h("li", { class: `transfer ${tr.state}`, dataset: { kind: tr.kind } },
    h("span", { class: "what" }, t(tr.kind === "down" ? "viewer.files.got" : "viewer.files.sent", { name: tr.name })),
    h("span", { class: "state", role: tr.state === "error" ? "alert" : null }, ...state),
    h("span", { class: "progress" }, progress),
    active ? h("button", { type: "button", on: { click: () => act.cancelTransfer(tr) } }, t("common.cancel")) : null,
    tr.state === "done" && tr.kind === "down" && tr.paths.length
      ? h("button", { type: "button", class: "reveal", on: { click: () => act.reveal(tr.paths[0]) } }, t("viewer.files.reveal"))
      : null);
}

export function filesPanel(t, s, act) {
  const f = s.files;
  return h("aside", { class: "files", "aria-label": t("viewer.files") },
    h("div", { class: "panes" }, pane(t, "local", f.local, f.remote, act), pane(t, "remote", f.remote, f.local, act)),
    f.transfers.length ? h("ol", { class: "transfers", "aria-live": "polite" }, f.transfers.map((tr) => transferRow(t, tr, act))) : null);
}
