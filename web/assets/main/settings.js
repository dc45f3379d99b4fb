// The settings screen. Every control sends one key through `set_config` and shows its new state only from the
// answer; a refusal puts the control back and shows the translated error beside it.
import { h, replace } from "../lib/dom.js";
import { errorText } from "../lib/errors.js";
import { LANGS } from "../lib/i18n.js";
import { aboutSection } from "./about.js";
import { desktopLinks } from "./desktop.js";

const LANG_NAMES = {
  pl: "Polski", en: "English", uk: "Українська", de: "Deutsch", es: "Español", fr: "Français", it: "Italiano",
  nl: "Nederlands", cs: "Čeština", tr: "Türkçe", ja: "日本語", "pt-BR": "Português (Brasil)",
};
const IDLE = [0, 5, 10, 15, 30, 60, 120];
const CLIP_DIRS = [["both", "set.clip_both"], ["to_me", "set.clip_to_me"], ["to_remote", "set.clip_to_remote"]];

export function settingsScreen(ctx) {
  const { t, invoke, app, setLang } = ctx;
  const controls = [];  // {key, sync(cfg)}

  const errorBox = (key) => h("div", { id: `err-${key}`, class: "field-error", role: "alert" });
  const showError = (box, err) => {
    const { text, detail } = errorText(t, err);
    replace(box, h("span", {}, text), detail ? h("span", { class: "detail" }, t("common.detail", { detail })) : null);
  };

  // Sends {key: value}; the answer is the whole settings view.
  const patch = async (key, value, control, box) => {
    replace(box);
    control.disabled = true;
    try {
      const view = await invoke("set_config", { patch: { [key]: value } });
      if (view && typeof view === "object") app.set({ config: view });
    } catch (e) {
      showError(box, e);
    } finally {
      control.disabled = false;
      sync(app.get().config || {}, true);
    }
  };

  const toggle = (key, label, opts = {}) => {
    const input = h("input", { id: `set-${key}`, type: "checkbox", role: "switch" });
    const box = errorBox(key);
    input.addEventListener("change", () => {
      const wanted = input.checked;
      input.checked = !wanted;
      if (opts.run) opts.run(wanted, input, box);
      else patch(key, wanted, input, box);
    });
    controls.push({ sync: (cfg) => { input.checked = !!cfg[key]; } });
    return h("div", { class: "row" }, h("label", { class: "switch", for: `set-${key}` }, input, h("span", {}, t(label))), box);
  };

  // A text or number field that sends on Enter or when it loses the focus.
  const field = (key, label, { type = "text", toValue = (v) => v } = {}) => {
    const input = h("input", { id: `set-${key}`, type, autocomplete: "off", spellcheck: "false" });
    const box = errorBox(key);
    const send = () => {
      // Disabling the field for its call takes its focus away; that blur sends nothing more.
      if (input.disabled) return;
      const cfg = app.get().config || {};
      if (String(cfg[key] ?? "") === input.value) return;
      const value = toValue(input.value);
      if (value === undefined) {
        showError(box, "err.unknown");
        input.value = String(cfg[key] ?? "");
        return;
      }
      patch(key, value, input, box);
    };
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        send();
      }
    });
    input.addEventListener("blur", send);
    // A field being edited keeps its text, except right after its own answer.
    controls.push({ sync: (cfg, force) => { if (force || document.activeElement !== input) input.value = String(cfg[key] ?? ""); } });
    return h("div", { class: "row field" }, h("label", { for: `set-${key}` }, t(label)), input, box);
  };

  const select = (key, label, options, toValue = (v) => v) => {
    const el = h("select", { id: `set-${key}` }, options.map(([value, text]) => h("option", { value: String(value) }, text)));
    const box = errorBox(key);
    el.addEventListener("change", () => {
      const wanted = el.value;
      el.value = String((app.get().config || {})[key]);
      patch(key, toValue(wanted), el, box);
    });
    controls.push({ sync: (cfg) => { el.value = String(cfg[key]); } });
    return h("div", { class: "row field" }, h("label", { for: `set-${key}` }, t(label)), el, box);
  };

  const langSelect = h("select", { id: "set-language" }, LANGS.map((l) => h("option", { value: l, lang: l }, LANG_NAMES[l])));
  langSelect.value = t.lang;
  langSelect.addEventListener("change", () => setLang(langSelect.value));

  const autostart = toggle("autostart", "set.autostart", {
    run: async (wanted, input, box) => {
      replace(box);
      input.disabled = true;
      try {
        await invoke("set_autostart", { enabled: wanted });
        app.set({ config: { ...(app.get().config || {}), autostart: wanted } });
      } catch (e) {
        showError(box, e);
      } finally {
        input.disabled = false;
        sync(app.get().config || {});
      }
    },
  });

  const port = (v) => {
    const n = Number(v.trim());
    return Number.isInteger(n) && n >= 0 && n <= 65535 ? n : undefined;
  };
  const relayLine = h("p", { id: "relay-state", class: "muted" });
  const pingBox = h("ul", { id: "ping-results", class: "ping" });
  const pingBtn = h("button", { id: "ping-relays", type: "button" }, t("set.ping"));
  pingBtn.addEventListener("click", async () => {
    const relays = app.get().net?.relays?.relays || [];
    pingBtn.disabled = true;
    try {
      const result = (await invoke("ping_relays", { relays })) || {};
      replace(pingBox, relays.map((r) => h("li", {}, typeof result[r.id] === "number"
        ? t("set.ping_ms", { name: r.name, ms: result[r.id] }) : t("set.ping_none", { name: r.name }))));
    } catch (e) {
      replace(pingBox, h("li", {}, errorText(t, e).text));
    } finally {
      pingBtn.disabled = false;
    }
  });

  // The recordings folder: shown as text, chosen in the system's folder dialog (null: cancelled, or refused by the
  // access guard, which logs why) and opened in the file manager.
  const recPath = h("span", { id: "rec-dir", class: "path" });
  const recBox = errorBox("record_dir");
  const showRecDir = (dir) => {
    recPath.textContent = dir;
    recPath.title = dir;
  };
  const recButton = (id, label, run) => {
    const btn = h("button", { id, type: "button" }, t(label));
    btn.addEventListener("click", async () => {
      if (btn.disabled) return;
      replace(recBox);
      btn.disabled = true;
      try {
        await run();
      } catch (e) {
        showError(recBox, e);
      } finally {
        btn.disabled = false;
      }
    });
    return btn;
  };
  const recRow = h("div", { class: "row field" },
    h("span", { id: "rec-dir-label" }, t("set.record_dir")), recPath,
    recButton("rec-pick", "set.record_dir_pick", async () => {
      const dir = await invoke("rec_pick_dir");
      if (typeof dir === "string") showRecDir(dir);
    }),
    recButton("rec-open", "set.record_dir_open", () => invoke("rec_open_dir")),
    recBox);
  invoke("rec_dir").then((dir) => { if (typeof dir === "string") showRecDir(dir); }, () => {});

  // The frame needs an X11 desktop with a compositing manager; elsewhere the setting says so beside it.
  const frameNote = h("p", { id: "frame-note", class: "muted", hidden: true }, t("set.session_frame_none"));
  const section = (id, title, ...rows) =>
    h("section", { id: `sec-${id}`, class: "card settings-section", "aria-labelledby": `sec-${id}-title` },
      h("h2", { id: `sec-${id}-title` }, t(title)), rows);

  const about = aboutSection(ctx);
  const desk = desktopLinks(ctx);
  const root = h("section", { class: "screen settings", "aria-labelledby": "settings-title" },
    h("h1", { id: "settings-title", tabindex: "-1" }, t("set.title")),
    section("general", "set.general",
      field("name", "set.name"),
      h("div", { class: "row field" }, h("label", { for: "set-language" }, t("set.language")), langSelect),
      autostart,
      toggle("keep_awake", "set.keep_awake"),
      toggle("session_frame", "set.session_frame"),
      frameNote,
      select("idle_minutes", "set.idle_minutes",
        IDLE.map((m) => [m, m === 0 ? t("set.idle_never") : t("set.idle_after", { minutes: m })]), Number),
      toggle("lock_on_end", "set.lock_on_end")),
    section("security", "set.security",
      toggle("ask_own_devices", "set.ask_own_devices"),
      toggle("ask_own_device_files", "set.ask_own_device_files"),
      toggle("camera_unattended", "set.camera_unattended"),
      toggle("console", "set.console"),
      toggle("invite_only", "set.invite_only"),
      toggle("hide_id", "set.hide_id"),
      toggle("mask_passwords", "set.mask_passwords"),
      toggle("mask_own", "set.mask_own"),
      toggle("finance_protection", "set.finance_protection"),
      toggle("finance_own", "set.finance_own"),
      desk.perms),
    section("clipboard", "set.clipboard",
      toggle("clip_sync", "set.clip_sync"),
      select("clip_dir", "set.clip_dir", CLIP_DIRS.map(([v, k]) => [v, t(k)])),
      toggle("record_auto", "set.record_auto"),
      recRow, desk.thumbs),
    section("network", "set.network",
      field("signal_url", "set.signal_url"),
      toggle("force_relay", "set.force_relay"),
      toggle("upnp", "set.upnp"),
      field("direct_port", "set.direct_port", { type: "text", toValue: port }),
      field("relay", "set.relay"),
      relayLine, pingBtn, pingBox, desk.network),
    section("video", "set.video", toggle("openh264", "set.openh264")),
    about.root, desk.about);

  const sync = (cfg, force = false) => {
    for (const c of controls) c.sync(cfg, force);
  };
  let lastNet = null;
  const update = (s) => {
    sync(s.config || {});
    about.update(s);
    frameNote.hidden = !(s.linux && s.linux.frames === false);
    const active = s.net?.relays?.active;
    const key = JSON.stringify(s.net);
    if (key !== lastNet) {
      lastNet = key;
      replace(relayLine, active ? t("set.relay_state", { relay: active }) : t("set.relay_unknown"));
    }
  };
  const shown = () => {
    desk.checkVpn();
    desk.checkPerms();
    desk.checkInstalled();
  };
  return { root, update, shown };
}
