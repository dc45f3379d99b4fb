// Banners above the screens: a link that was opened, an access change held for approval, a list of this computer
// that could not be read, a missing video codec, and a Wayland desktop that has not given screen-sharing consent
// yet, and a desktop without a tray, where a closed window comes back only with a second start.
import { h, replace } from "../lib/dom.js";
import { describeLink } from "./links.js";
import { busyControl } from "../lib/busy.js";
import { errorLine, errorText } from "../lib/errors.js";
import { unreadableRows } from "./unreadable.js";
import { unreadableNote } from "./unreadable_ui.js";

export function banners(ctx) {
  const { t, invoke, app, reload, showVideoSettings } = ctx;
  const root = h("div", { id: "banners", class: "banners" });
  let last = null;

  const accessBanner = (labels) => {
    const error = h("div", { class: "field-error", role: "alert" });
    const approve = h("button", { id: "access-approve", type: "button", class: "primary" }, t("banner.approve"));
    const revert = h("button", { id: "access-revert", type: "button" }, t("banner.revert"));
    const decide = (button, accept) => {
      const run = busyControl(button);
      button.addEventListener("click", async () => {
        const r = await run(() => invoke("access_resolve", { accept }));
        if ("error" in r) {
          replace(error, ...errorLine(t, errorText(t, r.error)));
          return;
        }
        reload.access();
        reload.config();
      });
    };
    decide(approve, true);
    decide(revert, false);
    return h("section", { id: "access-banner", class: "banner warning", role: "region", "aria-label": t("banner.access_title") },
      h("h2", {}, t("banner.access_title")),
      h("p", {}, t("banner.access_text")),
      h("ul", { class: "labels" }, labels.map((l) => h("li", {}, t(l)))),
      h("div", { class: "actions" }, revert, approve), error);
  };

  // Nothing acts on a link before the person says so; the screens that act on it listen for "krv-link".
  const linkBanner = (link, said) => {
    const close = () => app.set({ link: null });
    const go = h("button", { id: "link-continue", type: "button", class: "primary", on: { click: () => {
      close();
      window.dispatchEvent(new CustomEvent("krv-link", { detail: { kind: link.kind, value: link.value } }));
    } } }, t("link.continue"));
    const dismiss = h("button", { id: "link-dismiss", type: "button", on: { click: close } }, t("link.dismiss"));
    return h("section", { id: "link-banner", class: "banner", role: "region", "aria-label": t(said.title) },
      h("h2", {}, t(said.title)),
      h("p", { id: "link-text" }, t(said.text, said.params)),
      h("p", {}, t("link.ask")),
      h("div", { class: "actions" }, dismiss, go));
  };

  // Lists that started empty because their files could not be read; "Got it" hides the banner until another list
  // is reported, and the tabs keep saying it beside the lists.
  const listsBanner = (rows, seen) => {
    const ok = h("button", { id: "lists-banner-ok", type: "button", on: { click: () => app.set({ unreadableSeen: seen }) } },
      t("banner.lists_ok"));
    return h("section", { id: "lists-banner", class: "banner warning", role: "region", "aria-label": t("banner.lists_title") },
      h("h2", {}, t("banner.lists_title")),
      rows.map((row) => unreadableNote(t, row)),
      h("div", { class: "actions" }, ok));
  };

  // Said once: the page remembers that the person read it, across starts.
  const TRAY_NOTE_KEY = "pontra.trayNoteSeen";
  const trayNoteSeen = () => {
    try { return localStorage.getItem(TRAY_NOTE_KEY) === "1"; } catch { return false; }
  };
  let trayNoteRead = trayNoteSeen();
  const trayBanner = () => {
    const ok = h("button", { id: "tray-note-ok", type: "button", on: { click: () => {
      trayNoteRead = true;
      try { localStorage.setItem(TRAY_NOTE_KEY, "1"); } catch { /* remembered for this start only */ }
      last = null;
      update(app.get());
    } } }, t("banner.no_tray_ok"));
    return h("section", { id: "tray-note", class: "banner", role: "region", "aria-label": t("banner.no_tray_title") },
      h("h2", {}, t("banner.no_tray_title")),
      h("p", {}, t("banner.no_tray")),
      h("div", { class: "actions" }, ok));
  };

  const update = (s) => {
    const key = JSON.stringify([s.link, s.pending, s.unreadable, s.unreadableSeen, s.codecReady, s.linux, trayNoteRead]);
    if (key === last) return;
    last = key;
    const items = [];
    const said = describeLink(s.link);
    if (said) items.push(linkBanner(s.link, said));
    if (Array.isArray(s.pending) && s.pending.length > 0) items.push(accessBanner(s.pending));
    const lost = unreadableRows(s.unreadable);
    const seen = JSON.stringify(lost);
    if (lost.length > 0 && s.unreadableSeen !== seen) items.push(listsBanner(lost, seen));
    if (s.codecReady === false) {
      items.push(h("section", { id: "codec-banner", class: "banner" }, h("p", {}, t("banner.codec")),
        h("button", { type: "button", on: { click: showVideoSettings } }, t("banner.codec_btn"))));
    }
    if (s.linux && s.linux.session === "wayland" && !s.linux.consent) {
      items.push(h("section", { id: "wayland-banner", class: "banner" }, h("p", {}, t("banner.wayland")),
        h("button", { type: "button", on: { click: () => invoke("perm_wizard_open", { auto: false }).catch(() => {}) } },
          t("banner.wayland_btn"))));
    }
    if (s.linux && s.linux.tray === false && !trayNoteRead) items.push(trayBanner());
    replace(root, items);
  };
  return { root, update };
}
