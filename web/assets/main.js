// The main window: home and settings for the person at this computer.
import { invoke, listen } from "./bridge.js";
import { h, replace, focusFirst } from "./lib/dom.js";
import { store } from "./lib/store.js";
import { translator } from "./lib/i18n.js";
import { windowOps } from "./lib/win.js";
import { quiet, setupPage, storeLang } from "./lib/page.js";
import { applySessionEvent, initialSessions, statusFromEvent, trayTexts } from "./main/sessions.js";
import { homeScreen } from "./main/home.js";
import { settingsScreen } from "./main/settings.js";
import { banners } from "./main/banners.js";
import { problemScreen } from "./main/problem_ui.js";
import { securityScreen } from "./main/security_ui.js";
import { noteHeard, noteSession } from "./main/security.js";
import { LINK_KINDS } from "./main/links.js";
import { invitesScreen } from "./main/invites_ui.js";
import { historyScreen } from "./main/history_ui.js";

let t = setupPage(invoke, listen);
const win = windowOps(invoke);
const app = store({
  screen: "home",
  status: { state: "connecting" },
  retryLeft: null,
  config: null,
  counts: null,
  sessions: initialSessions(),
  pending: null,
  codecReady: null,
  linux: null,
  net: null,
  problemSession: null,
  update: null,
  progress: null,
  about: null,
  link: null,
  trusted: null,
  blocked: null,
  unreadable: null,
  unreadableSeen: null,
  deviceSessions: {},
  heard: [],
  allowSync: null,
  account: null,
  accountHeld: null,
  thumbs: null,
});

const reload = {
  config: async () => {
    const config = await quiet(invoke("get_config"));
    if (config) app.set({ config });
  },
  access: async () => app.set({ pending: await quiet(invoke("access_pending")) }),
  status: async () => {
    const status = await quiet(invoke("get_status"));
    if (status) setStatus(status);
  },
  counts: async () => app.set({ counts: await quiet(invoke("active_sessions")) }),
  net: async () => app.set({ net: await quiet(invoke("net_status")) }),
  update: async () => app.set({ update: await quiet(invoke("update_status")) }),
  about: async () => app.set({ about: await quiet(invoke("about_info")) }),
  trusted: async () => app.set({ trusted: await quiet(invoke("trusted_list"), []) }),
  blocked: async () => app.set({ blocked: await quiet(invoke("blocked_list"), []) }),
  unreadable: async () => app.set({ unreadable: await quiet(invoke("unreadable_lists"), []) }),
  thumbs: async () => {
    const thumbs = await quiet(invoke("thumbs_all"));
    if (thumbs && typeof thumbs === "object") app.set({ thumbs });
  },
};

// The offline countdown ticks once a second from the event's retry time.
let countdown = null;
function setStatus(status) {
  clearInterval(countdown);
  countdown = null;
  let left = status.state === "offline" ? Number(status.retry_in_secs) || 0 : null;
  app.set({ status, retryLeft: left });
  if (left && left > 0) {
    countdown = setInterval(() => {
      left = Math.max(0, left - 1);
      app.set({ retryLeft: left });
      if (left === 0) clearInterval(countdown);
    }, 1000);
  }
}

// A title ending in a zero-width space marks the settings screen, which the host's privacy guard then paints over
// in a shared picture of this computer's screen.
const SETTINGS_MARK = "\u200b";
function windowTitle(screen) {
  return screen === "settings" ? t("app.name") + SETTINGS_MARK : t("app.name");
}

const page = h("div", { class: "page" });
document.body.replaceChildren(page);
let views = null;
let unsubscribe = null;

function build() {
  const navButton = (screen, key) => h("button", {
    id: `nav-${screen}`, type: "button", class: "tab", "aria-controls": "screen",
    on: { click: () => show(screen) },
  }, t(key));
  const nav = h("nav", { class: "top", "aria-label": t("nav.main") },
    h("span", { class: "brand" }, t("app.name")), navButton("home", "nav.home"), navButton("settings", "nav.settings"),
    navButton("security", "nav.security"), navButton("invites", "nav.invites"), navButton("history", "nav.history"), navButton("problem", "nav.problem"));
  const ctx = {
    t, invoke, app, reload, show,
    setLang: changeLang,
    showVideoSettings: () => {
      show("settings");
      document.getElementById("set-openh264")?.focus();
    },
  };
  views = {
    banners: banners(ctx), home: homeScreen(ctx), settings: settingsScreen(ctx), security: securityScreen(ctx),
    problem: problemScreen(ctx), invites: invitesScreen(ctx),
    history: historyScreen(ctx),
  };
  const screen = h("main", { id: "screen" });
  replace(page, nav, views.banners.root, screen);
  if (unsubscribe) unsubscribe();
  let shown = null;
  const render = (s) => {
    if (s.screen !== shown) {
      shown = s.screen;
      replace(screen, views[s.screen].root);
      views[s.screen].shown?.();
      for (const b of nav.querySelectorAll(".tab")) {
        b.setAttribute("aria-current", b.id === `nav-${s.screen}` ? "page" : "false");
      }
      quiet(win.setTitle(windowTitle(s.screen)));
    }
    views.banners.update(s);
    views[s.screen].update(s);
  };
  unsubscribe = app.subscribe(render);
  render(app.get());
}

function show(screen) {
  if (app.get().screen === screen) return;
  app.set({ screen });
  focusFirst(document.getElementById("screen"));
}

async function sendTrayTexts() {
  await quiet(invoke("set_tray_texts", { texts: trayTexts(t) }));
  // What connected viewers are told shortly before an update installs here; "{s}" becomes the seconds left.
  await quiet(invoke("set_update_notice", { text: t("upd.notice") }));
}

async function changeLang(lang) {
  storeLang(lang);
  t = translator(lang);
  document.documentElement.lang = lang;
  build();
  document.getElementById("set-language")?.focus();
  await sendTrayTexts();
  await quiet(win.emit("lang-changed", { lang }));
}

listen("host-event", (e) => {
  const ev = e.payload || {};
  const known = noteSession(app.get().deviceSessions, ev);
  if (known !== app.get().deviceSessions) app.set({ deviceSessions: known });
  const heard = noteHeard(app.get().heard, ev, Date.now());
  if (heard !== app.get().heard) app.set({ heard });
  if (ev.type === "registered" || ev.type === "signal_disconnected") {
    setStatus(statusFromEvent(app.get().status, ev));
    // A changed allow list makes the host register again: this registration carried it to the server.
    if (ev.type === "registered" && app.get().allowSync === "pending") app.set({ allowSync: "server" });
  } else if (ev.type === "incoming_request" || ev.type === "session_started" || ev.type === "session_ended") {
    app.set({ sessions: applySessionEvent(app.get().sessions, ev) });
  } else if (ev.type === "relays" || ev.type === "network") {
    reload.net();
  } else if (ev.type === "list_unreadable") {
    reload.unreadable();
  }
  // The lists change with reports, blocked calls and permanent-access grants.
  if (app.get().screen === "security" && ["scam_reported", "blocked_attempt", "session_started", "session_ended"].includes(ev.type)) {
    reload.trusted();
    reload.blocked();
  }
  if (app.get().screen === "history" && ["scam_reported", "blocked_attempt"].includes(ev.type)) reload.blocked();
});
// Each parked link value is taken once; a newer link replaces the one shown.
async function takeLink({ kind, take }) {
  const value = await quiet(take(invoke));
  if (typeof value !== "string" || value === "") return;
  app.set({ link: { kind, value } });
  document.getElementById("link-continue")?.focus();
}
for (const k of LINK_KINDS) listen(k.event, () => takeLink(k));
// A sign-in link, once the person chose to follow it, binds this computer from the Security tab.
window.addEventListener("krv-link", (e) => {
  if (typeof e.detail?.value !== "string") return;
  if (e.detail.kind === "login") {
    show("security");
    views.security.takeLogin(e.detail.value);
  } else if (e.detail.kind === "invite") {
    show("invites");
    views.invites.follow(e.detail.value);
  }
});
// The help pop-up's Open: the technician's queue.
listen("help-queue-open", () => {
  show("invites");
  views.invites.showQueue();
});
listen("config-changed", () => reload.config());
listen("update-status", (e) => app.set({ update: e.payload ?? null }));
listen("update-state", (e) => app.set({ progress: e.payload ?? null }));
listen("access-pending", () => reload.access());
listen("device-name", () => reload.config());
// The problem report about one session, asked for elsewhere in the program; the shell has shown the window.
listen("problem-open", (e) => {
  app.set({ problemSession: typeof e.payload === "string" ? e.payload : null });
  show("problem");
});
listen("viewer-failed", () => {
  const box = document.getElementById("target-error");
  if (!box) return;
  show("home");
  replace(document.getElementById("target-error"), t("err.viewer_failed"));
});

build();
sendTrayTexts();
reload.status();
reload.config();
reload.counts();
reload.access();
reload.unreadable();
reload.net();
reload.update();
reload.about();
reload.thumbs();
// A viewer window may have saved new pictures meanwhile.
window.addEventListener("focus", () => reload.thumbs());
LINK_KINDS.reduce((done, k) => done.then(() => takeLink(k)), Promise.resolve());
quiet(invoke("linux_status")).then((linux) => app.set({ linux }));
// The codec may become ready after the page has loaded (the host switches its use on as it starts; a download
// takes a while), so a missing one is asked for again until it is there.
const checkCodec = () => quiet(invoke("rtc_bridge_ready")).then((ready) => {
  app.set({ codecReady: ready });
  if (ready === false) setTimeout(checkCodec, 5000);
});
checkCodec();
document.getElementById("target")?.focus();
