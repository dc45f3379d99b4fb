// The settings' links to the desktop: the pictures of remote screens (saved or not, all deleted), the log folder and
// the product's pages (About), the desktop's user accounts and whether a VPN carries the traffic (Network), and what
// the system allows this program (screen recording, accessibility) with its settings for each (Security).
import { h, replace } from "../lib/dom.js";
import { busyControl } from "../lib/busy.js";
import { errorLine, errorText } from "../lib/errors.js";
import { THUMBS_KEY, thumbsOn } from "../lib/thumbs.js";

export function desktopLinks(ctx) {
  const { t, invoke, app } = ctx;
  const showError = (box, err) => replace(box, ...errorLine(t, errorText(t, err)));
  // A button that calls its command once per press and puts a refusal beside itself.
  const action = (id, key, call, after) => {
    const error = h("span", { id: `${id}-error`, class: "field-error", role: "alert" });
    const btn = h("button", { id, type: "button" }, t(key));
    const run = busyControl(btn);
    btn.addEventListener("click", async () => {
      replace(error);
      const r = await run(call);
      if ("error" in r) showError(error, r.error);
      else if (!r.skipped) after?.(r.value);
    });
    return [btn, error];
  };

  const thumbsBox = h("input", { id: "set-thumbs", type: "checkbox", checked: thumbsOn(localStorage) });
  thumbsBox.addEventListener("change", () => {
    try {
      if (thumbsBox.checked) localStorage.removeItem(THUMBS_KEY);
      else localStorage.setItem(THUMBS_KEY, "off");
    } catch {
      thumbsBox.checked = true;
    }
  });
  const cleared = h("span", { id: "thumbs-cleared", class: "muted", role: "status" });
  const thumbs = h("div", { class: "row" },
    h("label", { class: "check" }, thumbsBox, " ", t("set.thumbs")),
    action("thumbs-clear", "set.thumbs_clear", () => invoke("thumbs_clear"), () => {
      app.set({ thumbs: {} });
      replace(cleared, t("set.thumbs_cleared"));
    }), cleared);

  // A separately installed copy of the program, where the system has one beside this one.
  const [openInstalled, openInstalledError] = action("open-installed", "set.open_installed", () => invoke("open_installed_app"));
  openInstalled.hidden = true;
  const checkInstalled = async () => {
    openInstalled.hidden = (await invoke("installed_app").catch(() => false)) !== true;
    if (openInstalled.hidden) replace(openInstalledError);
  };
  const about = h("div", { class: "row actions" },
    openInstalled, openInstalledError,
    action("open-logs", "set.open_logs", () => invoke("open_logs")),
    action("open-privacy", "set.open_privacy", () => invoke("open_page", { page: "privacy", lang: t.lang })),
    action("open-terms", "set.open_terms", () => invoke("open_page", { page: "terms", lang: t.lang })));

  const vpn = h("p", { id: "vpn-state", class: "muted" });
  const network = h("div", { class: "row" }, vpn,
    action("open-users", "set.open_users", () => invoke("linux_open_users")));
  const checkVpn = async () => {
    const on = await invoke("vpn_route").catch(() => null);
    replace(vpn, on === true ? t("set.vpn_on") : on === false ? t("set.vpn_off") : "");
  };
  // The system's permissions for this program, read whenever the settings are shown.
  const PERMS = ["screen_recording", "accessibility"];
  const permState = Object.fromEntries(PERMS.map((k) => [k, h("span", { id: `os-perm-${k}`, class: "muted" })]));
  const perms = h("div", { id: "os-perms", class: "rows" }, h("h3", {}, t("set.os_perms")), PERMS.map((k) =>
    h("div", { class: "row" }, h("span", {}, t(`set.os_perm_${k}`), " "), permState[k], " ",
      action(`os-settings-${k}`, "set.os_settings", () => invoke("open_os_settings", { kind: k })))));
  const checkPerms = async () => {
    const got = await invoke("os_permissions").catch(() => null);
    for (const k of PERMS) {
      const v = got && typeof got === "object" ? got[k] : undefined;
      replace(permState[k], v === true ? t("set.os_perm_on") : v === false ? t("set.os_perm_off") : "");
    }
  };
  return { thumbs, about, network, perms, checkVpn, checkPerms, checkInstalled };
}
