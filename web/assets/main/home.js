// The home screen: this computer (ID, name, status), the connect box, the held-access and setup banners and
// this computer's sessions.
import { h, icon, replace } from "../lib/dom.js";
import { busyControl } from "../lib/busy.js";
import { clipFailure, errorText } from "../lib/errors.js";
import { formatId } from "../lib/format.js";
import { addRecent, thumbKey } from "./sessions.js";

const COPY_ICON = "M8 8h11v11H8zM5 5h11v2H7v9H5z";
const RECENT_KEY = "krv.recent";

function readRecent() {
  try {
    const list = JSON.parse(localStorage.getItem(RECENT_KEY) || "[]");
    return Array.isArray(list) ? list.filter((x) => typeof x === "string").slice(0, 8) : [];
  } catch {
    return [];
  }
}

function errorLine(t, err) {
  const { text, detail } = errorText(t, err);
  return [h("span", {}, text), detail ? h("span", { class: "detail" }, t("common.detail", { detail })) : null];
}

export function homeScreen(ctx) {
  const { t, invoke, app } = ctx;
  const root = h("section", { class: "screen home", "aria-labelledby": "home-title" });
  const title = h("h1", { id: "home-title", class: "visually-hidden", tabindex: "-1" }, t("nav.home"));

  // This computer.
  const idBox = h("div", { class: "id-row" });
  const nameLine = h("p", { class: "name-line" });
  const statusLine = h("p", { id: "status", class: "status", role: "status" });
  const computer = h("article", { class: "card computer" },
    h("h2", {}, t("home.this_computer")), idBox, nameLine, statusLine);

  // Connect.
  const target = h("input", {
    id: "target", type: "text", autocomplete: "off", spellcheck: "false", "aria-describedby": "target-error",
  });
  const targetError = h("div", { id: "target-error", class: "field-error", role: "alert" });
  const password = h("input", { id: "password", type: "password", autocomplete: "off" });
  const connectBtn = h("button", { id: "connect", class: "primary", type: "submit" }, t("home.connect_btn"));
  const recentBox = h("div", { class: "recent" });
  const runConnect = busyControl(connectBtn);
  const connect = async () => {
    const value = target.value;
    replace(targetError);
    const r = await runConnect(() => {
      // The password leaves the page with the call and does not stay in the field.
      const pw = password.value;
      password.value = "";
      return invoke("open_viewer", { target: value, password: pw ? pw : null });
    });
    if (r.skipped) return;
    if ("error" in r) {
      replace(targetError, errorLine(t, r.error));
      target.focus();
      return;
    }
    const recent = addRecent(readRecent(), value);
    try {
      localStorage.setItem(RECENT_KEY, JSON.stringify(recent));
    } catch {
      // Nothing to keep the list in.
    }
    renderRecent();
  };
  const form = h("form", {
    class: "connect-form", novalidate: true,
    on: { submit: (e) => { e.preventDefault(); connect(); } },
  },
  h("label", { for: "target" }, t("home.target_label")), target, targetError,
  h("label", { for: "password" }, t("home.password_label")), password,
  h("div", { class: "actions" }, connectBtn));
  const connectCard = h("article", { class: "card connect" }, h("h2", {}, t("home.connect")), form, recentBox);

  // Each recent target with the picture its last viewer saved; removing one removes its picture too.
  const renderRecent = () => {
    const list = readRecent();
    if (list.length === 0) return replace(recentBox);
    const thumbs = app.get().thumbs || {};
    replace(recentBox, h("h3", {}, t("home.recent")), h("ul", { id: "recent-list" }, list.map((x) => {
      const key = thumbKey(x);
      const src = key && typeof thumbs[key] === "string" && thumbs[key].startsWith("data:image/jpeg;base64,") ? thumbs[key] : null;
      const pick = () => { target.value = x; target.focus(); };
      const remove = async () => {
        try {
          localStorage.setItem(RECENT_KEY, JSON.stringify(readRecent().filter((y) => y !== x)));
        } catch {
          // Nothing to keep the list in.
        }
        await invoke("thumb_del", { target: x }).catch(() => {});
        if (key && thumbs[key]) {
          const rest = { ...thumbs };
          delete rest[key];
          app.set({ thumbs: rest });
        }
        renderRecent();
        target.focus();
      };
      return h("li", { class: "recent-item", dataset: { target: x } },
        h("button", { type: "button", class: "thumb", "aria-label": t("home.recent_pick", { id: formatId(x) }), on: { click: pick } },
          src ? h("img", { src, alt: "", width: 160, height: 100 }) : h("span", { class: "thumb-none", "aria-hidden": "true" })),
        h("span", { class: "recent-row" },
          h("button", { type: "button", class: "chip", on: { click: pick } }, formatId(x)),
          h("button", { type: "button", class: "icon remove", "aria-label": t("home.recent_remove", { id: formatId(x) }),
            title: t("home.recent_remove", { id: formatId(x) }), on: { click: remove } }, "×")));
    })));
  };

  const sessionsBox = h("article", { class: "card sessions", "aria-live": "polite" });

  let idShown = false;
  const renderComputer = (s) => {
    const cfg = s.config || {};
    const status = s.status || { state: "connecting" };
    const id = status.state === "online" ? status.id : cfg.device_id;
    if (!id) {
      replace(idBox, h("span", { class: "id muted" }, t("home.id_none")));
    } else if (cfg.hide_id && !idShown) {
      replace(idBox,
        h("span", { id: "device-id", class: "id muted" }, t("home.id_hidden")),
        h("button", { id: "show-id", type: "button", on: { click: () => { idShown = true; lastComputer = null; update(app.get()); document.getElementById("hide-id")?.focus(); } } },
          t("home.show_id")));
    } else {
      // Copied through the program's own clipboard command, which says why when it cannot.
      const copied = h("span", { id: "copy-id-said", class: "muted", role: "status" });
      const copy = h("button", {
        id: "copy-id", type: "button", class: "icon", "aria-label": t("home.copy_id"), title: t("home.copy_id"),
        on: { click: () => invoke("clip_write", { text: String(id) }).then(
          () => replace(copied, t("home.copied")), (e) => replace(copied, errorText(t, clipFailure(e)).text)) },
      }, icon(COPY_ICON));
      replace(idBox,
        h("span", { id: "device-id", class: "id", "aria-label": t("home.id_label") }, formatId(id)), copy, copied,
        cfg.hide_id ? h("button", { id: "hide-id", type: "button", on: { click: () => { idShown = false; lastComputer = null; update(app.get()); document.getElementById("show-id")?.focus(); } } },
          t("home.hide_id")) : null);
    }
    replace(nameLine, cfg.name ? [h("span", { class: "muted" }, t("home.name_label") + ": "), cfg.name] : "");
    const left = s.retryLeft;
    let text = t(`status.${status.state}`);
    if (status.state === "offline" && typeof left === "number" && left > 0) {
      text += " · " + t("status.retry", { count: left });
    }
    statusLine.dataset.state = status.state;
    replace(statusLine, h("span", { class: "dot", "aria-hidden": "true" }), h("span", { id: "status-text" }, text));
  };

  const renderSessions = (s) => {
    const items = s.sessions.known ? s.sessions.list : null;
    const body = [];
    if (items === null) {
      const c = s.counts || { host: 0, viewers: 0 };
      body.push(h("p", { id: "session-counts", class: "muted" }, t("home.counts", { host: c.host, viewers: c.viewers })));
    } else if (items.length === 0) {
      body.push(h("p", { class: "muted" }, t("home.no_sessions")));
    } else {
      body.push(h("ul", { class: "session-list" }, items.map((x) => {
        const btn = h("button", { type: "button", class: "danger", dataset: { session: x.session } }, t("home.disconnect"));
        const run = busyControl(btn);
        btn.addEventListener("click", () => run(() => invoke("end", { session: x.session })));
        return h("li", {}, h("span", { class: "who" }, x.name),
          h("span", { class: "muted" }, x.active ? t("home.session_active") : t("home.session_waiting")), btn);
      })));
    }
    replace(sessionsBox, h("h2", {}, t("home.sessions")), body);
  };

  renderRecent();
  root.append(title, computer, connectCard, sessionsBox);
  // Each part is rebuilt only when its own data changed, so a ticking countdown never takes the focus away.
  let lastComputer = null;
  let lastSessions = null;
  let lastThumbs = null;
  const update = (s) => {
    const computerKey = JSON.stringify([s.config?.device_id, s.config?.hide_id, s.config?.name, s.status, s.retryLeft]);
    if (computerKey !== lastComputer) {
      lastComputer = computerKey;
      renderComputer(s);
    }
    if (s.thumbs !== lastThumbs) {
      lastThumbs = s.thumbs;
      renderRecent();
    }
    const sessionsKey = JSON.stringify([s.sessions, s.counts]);
    if (sessionsKey !== lastSessions) {
      lastSessions = sessionsKey;
      renderSessions(s);
    }
  };
  return { root, update, focusTarget: () => target };
}
