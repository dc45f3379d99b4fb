// Banners above the screens: an access change held for approval, a missing video codec, and a Wayland desktop
// that has not given screen-sharing consent yet.
import { h, replace } from "../lib/dom.js";
import { busyControl } from "../lib/busy.js";
import { errorLine, errorText } from "../lib/errors.js";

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

  const update = (s) => {
    const key = JSON.stringify([s.pending, s.codecReady, s.linux]);
    if (key === last) return;
    last = key;
    const items = [];
    if (Array.isArray(s.pending) && s.pending.length > 0) items.push(accessBanner(s.pending));
    if (s.codecReady === false) {
      items.push(h("section", { id: "codec-banner", class: "banner" }, h("p", {}, t("banner.codec")),
        h("button", { type: "button", on: { click: showVideoSettings } }, t("banner.codec_btn"))));
    }
    if (s.linux && s.linux.session === "wayland" && !s.linux.consent) {
      items.push(h("section", { id: "wayland-banner", class: "banner" }, h("p", {}, t("banner.wayland")),
        h("button", { type: "button", on: { click: () => invoke("perm_wizard_open", { auto: false }).catch(() => {}) } },
          t("banner.wayland_btn"))));
    }
    replace(root, items);
  };
  return { root, update };
}
