// The Security tab's BitLocker key file reader: a file saved from the consent window of a computer that read a
// drive's recovery key, opened here with its password. The keys stay on screen until the person hides them and are
// never stored; the password field is emptied as soon as it has been read.
import { h, replace } from "../lib/dom.js";
import { busyControl } from "../lib/busy.js";
import { formatDate } from "../lib/format.js";
import { openKeyFile } from "../lib/keyfile.js";

const FAILURES = { bad_file: "bad_file", bad_password: "keyfile.bad_password" };

export function keyFileSection(ctx, { section, alertBox }) {
  const { t } = ctx;
  const open = ctx.openKeyFile || ((args) => openKeyFile({ ...args, subtle: crypto.subtle }));
  const lang = () => document.documentElement.lang || "pl";

  // The engine's own file button speaks its own language: it stays hidden behind a button of the page's.
  const fileInput = h("input", { id: "kf-file", type: "file", accept: ".pontrakey", hidden: true });
  const chooseBtn = h("button", { id: "kf-choose", type: "button", on: { click: () => fileInput.click() } }, t("kf.choose"));
  const fileName = h("span", { id: "kf-name", class: "muted" }, t("kf.none"));
  const pwInput = h("input", { id: "kf-pw", type: "password", autocomplete: "off" });
  const openBtn = h("button", { id: "kf-open", type: "submit", class: "primary" }, t("kf.open"));
  const error = alertBox("kf-error");
  const status = h("div", { id: "kf-status", class: "muted", role: "status" });
  const shown = h("div", { id: "kf-shown", hidden: true });
  const run = busyControl(openBtn);

  const hide = () => {
    shown.hidden = true;
    replace(shown);
  };
  const show = (doc) => {
    const hideBtn = h("button", { id: "kf-hide", type: "button", on: { click: () => {
      hide();
      chooseBtn.focus();
    } } }, t("kf.hide"));
    replace(shown,
      h("h3", { id: "kf-drive" }, t("kf.drive", { drive: doc.drive })),
      doc.created_at !== null ? h("p", { id: "kf-created", class: "muted" }, t("kf.created", { date: formatDate(doc.created_at, lang()) })) : null,
      doc.keys.length
        ? h("ul", { class: "keys" }, doc.keys.map((k) => h("li", {}, h("code", {}, k.key))))
        : h("p", { class: "muted" }, t("kf.no_keys")),
      h("div", { class: "actions" }, hideBtn));
    shown.hidden = false;
  };

  const submit = async () => {
    replace(error);
    hide();
    const file = fileInput.files && fileInput.files[0];
    if (!file) {
      replace(error, t("kf.pick"));
      chooseBtn.focus();
      return;
    }
    const password = pwInput.value;
    pwInput.value = "";
    // The password stretching holds the page for a few seconds: the note is painted before it starts.
    replace(status, t("kf.working"));
    openBtn.classList.add("spinning");
    const r = await run(async () => {
      const text = await file.text();
      await new Promise((resolve) => setTimeout(resolve, 50));
      return open({ text, password });
    });
    openBtn.classList.remove("spinning");
    replace(status);
    if (r.skipped) return;
    if ("error" in r) {
      const key = FAILURES[r.error] || "err.unknown";
      replace(error, t(key));
      (r.error === "bad_password" ? pwInput : chooseBtn).focus();
      return;
    }
    show(r.value);
  };
  fileInput.addEventListener("change", () => {
    replace(error);
    hide();
    const file = fileInput.files && fileInput.files[0];
    replace(fileName, file ? file.name : t("kf.none"));
  });
  const form = h("form", { id: "kf-form", novalidate: true, on: { submit: (e) => { e.preventDefault(); submit(); } } },
    h("div", { class: "row field" }, h("span", {}, t("kf.file")), h("div", { class: "row" }, chooseBtn, " ", fileName), fileInput),
    h("div", { class: "row field" }, h("label", { for: "kf-pw" }, t("kf.pw")), pwInput),
    h("div", { class: "actions" }, openBtn), status, error);

  const root = section("keyfile", "kf.title", h("p", { class: "muted" }, t("kf.intro")), form, shown);
  return { root };
}
