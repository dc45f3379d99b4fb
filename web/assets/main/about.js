// The about section of the settings: version and build, the updater's state with a check and an install now,
// and the newest release's notes on request. Release texts come from the server and are shown as text.
import { h, replace } from "../lib/dom.js";
import { busyControl } from "../lib/busy.js";
import { errorText } from "../lib/errors.js";
import { canCheck, canDownload, canInstallNow, updateLine } from "./updates.js";

export function aboutSection(ctx) {
  const { t, invoke, app } = ctx;
  const facts = h("p", { id: "about-facts" });
  const line = h("p", { id: "update-line", role: "status" });
  const error = h("div", { id: "update-error", class: "field-error", role: "alert" });
  const check = h("button", { id: "update-check", type: "button" }, t("upd.check"));
  const now = h("button", { id: "update-install-now", type: "button", hidden: true }, t("upd.install_now"));
  const download = h("button", { id: "update-download", type: "button", hidden: true }, t("upd.download"));
  const notesBtn = h("button", { id: "release-notes-btn", type: "button" }, t("upd.notes"));
  const notes = h("div", { id: "release-notes", class: "release-notes" });

  // `instead` replaces the general words for a failure we have no words of our own for; its own text stays the detail.
  const fail = (e, instead) => {
    const { text, detail } = errorText(t, e);
    replace(error, h("span", {}, detail && instead ? instead : text),
      detail ? h("span", { class: "detail" }, t("common.detail", { detail })) : null);
  };
  const runCheck = busyControl(check);
  check.addEventListener("click", async () => {
    replace(error);
    const r = await runCheck(() => invoke("update_check_now"));
    if (r.error) fail(r.error);
    update(app.get());
  });
  const runNow = busyControl(now);
  now.addEventListener("click", async () => {
    replace(error);
    const r = await runNow(() => invoke("update_install_now"));
    if (r.error) fail(r.error);
  });
  download.addEventListener("click", async () => {
    replace(error);
    try {
      await invoke("open_page", { page: "download", lang: t.lang });
    } catch (e) {
      fail(e);
    }
  });
  const runNotes = busyControl(notesBtn);
  notesBtn.addEventListener("click", async () => {
    replace(error);
    const r = await runNotes(() => invoke("release_notes"));
    if (r.error) return fail(r.error, t("upd.notes_failed"));
    const got = r.value || {};
    replace(notes,
      h("h3", { id: "release-notes-title" }, t("upd.notes_title", { version: String(got.version ?? "") })),
      h("p", { class: "notes-text" }, got.notes ? String(got.notes) : t("upd.notes_empty")));
  });

  const root = h("section", { id: "sec-about", class: "card settings-section", "aria-labelledby": "sec-about-title" },
    h("h2", { id: "sec-about-title" }, t("set.about")),
    facts, line, h("div", { class: "row" }, check, now, download, notesBtn), error, notes);

  const update = (s) => {
    const about = s.about;
    replace(facts, about
      ? t("about.facts", { version: String(about.version ?? ""), built: String(about.built ?? ""),
        target: String(about.target ?? "") })
      : "");
    replace(line, updateLine(t, s.update, s.progress));
    now.hidden = !canInstallNow(s.update, s.progress);
    download.hidden = !canDownload(s.update);
    if (check.getAttribute("aria-busy") !== "true") check.disabled = !canCheck(s.update);
  };
  return { root, update };
}
