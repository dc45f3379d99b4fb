// What the person at this computer keeps from the technician beyond the permissions: windows masked from the
// picture, a console the technician opened, and a BitLocker recovery key asked for (shown here under the screen
// guard, so the picture the viewer gets is black while the key is on screen).
import { h, replace } from "../lib/dom.js";
import { busyControl } from "../lib/busy.js";
import { errorText } from "../lib/errors.js";
import { keyFileName, passwordLongEnough, sealKeyFile } from "../lib/keyfile.js";

// How long the guard has to black the picture out before the key shows (frames already on their way).
export const GUARD_SETTLE_MS = 400;

const errorNodes = (t, e) => {
  const { text, detail } = errorText(t, e);
  return [h("span", {}, text), detail ? h("span", { class: "detail" }, t("common.detail", { detail })) : null];
};

// The windows list as the host answers it: entries with a numeric id, shown by application and title.
export function windowRows(list) {
  if (!Array.isArray(list)) return [];
  return list
    .filter((w) => w && Number.isSafeInteger(w.id) && w.id >= 0)
    .map((w) => ({ id: w.id, app: typeof w.app === "string" ? w.app : "", title: typeof w.title === "string" ? w.title : "", masked: w.masked === true }));
}

// The keys `bitlocker_key_take` hands over: id and key texts only.
export function keyItems(list) {
  if (!Array.isArray(list)) return [];
  return list.filter((k) => k && typeof k.key === "string" && k.key !== "").map((k) => ({ id: typeof k.id === "string" ? k.id : "", key: k.key }));
}

export function screenCards(ctx) {
  const { t, invoke, session, state, delay = (ms) => new Promise((r) => setTimeout(r, ms)) } = ctx;
  const now = ctx.now || (() => Date.now());
  const sealFile = ctx.sealFile || ((args) => sealKeyFile({ ...args, random: (b) => crypto.getRandomValues(b), subtle: crypto.subtle }));

  // Windows masked from the picture.
  const winList = h("ul", { id: "windows", class: "windows" });
  const winError = h("div", { id: "windows-error", class: "field-error", role: "alert" });
  const pickBtn = h("button", { id: "windows-pick", type: "button" }, t("dr.windows_pick"));
  const runPick = busyControl(pickBtn);
  const renderWindows = () => {
    if (!state.windows) return replace(winList);
    if (!state.windows.length) return replace(winList, h("li", { class: "muted" }, t("dr.windows_none")));
    replace(winList, state.windows.map((w) => {
      const input = h("input", { id: `win-${w.id}`, type: "checkbox", dataset: { id: String(w.id) } });
      input.checked = w.masked;
      input.addEventListener("change", async () => {
        const on = input.checked;
        input.disabled = true;
        replace(winError);
        try {
          await invoke("mask_window", { id: w.id, on });
          w.masked = on;
        } catch (e) {
          replace(winError, errorNodes(t, e));
        } finally {
          input.disabled = false;
          input.checked = w.masked;
        }
      });
      return h("li", {}, h("label", { for: `win-${w.id}` }, input,
        h("span", { class: "app" }, w.app || t("dr.window_app_unknown")), " — ", h("span", { class: "title" }, w.title)));
    }));
  };
  pickBtn.addEventListener("click", async () => {
    replace(winError);
    const r = await runPick(() => invoke("list_windows"));
    if (r.skipped) return;
    if ("error" in r) return replace(winError, errorNodes(t, r.error));
    state.windows = windowRows(r.value);
    renderWindows();
  });
  const windowsCard = h("section", { class: "card", "aria-labelledby": "win-title" },
    h("h2", { id: "win-title" }, t("dr.windows")), h("p", { class: "muted" }, t("dr.windows_text")), pickBtn, winList, winError);

  // The technician's console.
  const consoleCard = h("section", { id: "console-card", class: "card", "aria-labelledby": "con-title" });
  const renderConsole = () => {
    consoleCard.hidden = !state.console;
    if (!state.console) return replace(consoleCard);
    const btn = h("button", { id: "close-console", type: "button", class: "danger" }, t("dr.console_close"));
    const error = h("div", { class: "field-error", role: "alert" });
    const run = busyControl(btn);
    btn.addEventListener("click", async () => {
      replace(error);
      const r = await run(() => invoke("close_console", { session }));
      if ("error" in r) return replace(error, errorNodes(t, r.error));
      if (r.skipped) return;
      state.console = false;
      renderConsole();
    });
    replace(consoleCard, h("h2", { id: "con-title" }, t("dr.console")),
      h("p", {}, t(state.console === "admin" ? "dr.console_open_admin" : "dr.console_open")), btn, error);
  };

  // A BitLocker key allowed to be read: taken from the shell once, shown under the guard until closed.
  const keyCard = h("section", { id: "bitlocker-card", class: "card", "aria-labelledby": "bl-title" });
  const holder = (id) => `bitlocker-${id}`;
  // state.keys: { id, drive, canSend, keys, saved } while shown; kept in the state so a rebuilt drawer shows them.
  const guard = async (id, on) => {
    await invoke("key_screen_guard", { on, holder: holder(id) });
    await invoke("set_window_protected", { on });
  };
  const closeKeys = async (action) => {
    const s = state.keys;
    if (!s) return;
    state.keys = null;
    for (const k of s.keys) k.key = "";
    renderKeys();
    if (action) await invoke("answer_bitlocker_key", { session, id: s.id, action }).catch(() => {});
    await guard(s.id, false).catch(() => {});
  };
  const renderKeys = () => {
    keyCard.hidden = !state.keys;
    if (!state.keys) return replace(keyCard);
    const s = state.keys;
    const error = h("div", { class: "field-error", role: "alert" });
    const fail = (e) => replace(error, errorNodes(t, e));
    const send = s.canSend
      ? h("button", { id: "bitlocker-send", type: "button", class: "primary", on: { click: async () => {
        try {
          await invoke("answer_bitlocker_key", { session, id: s.id, action: "send" });
          await closeKeys(null);
        } catch (e) {
          fail(e);
        }
      } } }, t("dr.bitlocker_send"))
      : null;
    // Saving asks for a password first: the file holds the keys sealed under it, never in plain text.
    const pw1 = h("input", { id: "bitlocker-pw", type: "password", autocomplete: "new-password" });
    const pw2 = h("input", { id: "bitlocker-pw2", type: "password", autocomplete: "new-password" });
    const writeBtn = h("button", { id: "bitlocker-write", type: "submit", class: "primary" }, t("dr.bitlocker_write"));
    const formError = h("div", { id: "bitlocker-pw-error", class: "field-error", role: "alert" });
    const formStatus = h("div", { id: "bitlocker-pw-status", class: "muted", role: "status" });
    const runWrite = busyControl(writeBtn);
    const saveForm = h("form", { id: "bitlocker-save-form", class: "key-save", hidden: true, novalidate: true,
      on: { submit: async (e) => {
        e.preventDefault();
        replace(formError);
        const a = pw1.value, b = pw2.value;
        if (!passwordLongEnough(a)) return replace(formError, t("dr.bitlocker_pw_short", { n: 10 }));
        if (a !== b) return replace(formError, t("dr.bitlocker_pw_mismatch"));
        replace(formStatus, t("dr.bitlocker_sealing"));
        writeBtn.classList.add("spinning");
        const r = await runWrite(async () => {
          // The password stretching holds the page for a few seconds: the note is painted before it starts.
          await delay(50);
          const content = await sealFile({ drive: s.drive, keys: s.keys, password: a, nowMs: now() });
          return invoke("bitlocker_key_save", { content, name: keyFileName(s.drive, now()) });
        });
        writeBtn.classList.remove("spinning");
        replace(formStatus);
        if (r.skipped) return;
        if ("error" in r) return replace(formError, errorNodes(t, r.error));
        // false: the save dialog was cancelled; the form stays for another try.
        if (r.value !== true) return;
        pw1.value = "";
        pw2.value = "";
        saveForm.hidden = true;
        s.saved = true;
        save.textContent = t("dr.bitlocker_saved");
      } } },
    h("p", { class: "muted" }, t("dr.bitlocker_pw_intro")),
    h("div", { class: "row field" }, h("label", { for: "bitlocker-pw" }, t("dr.bitlocker_pw")), pw1),
    h("div", { class: "row field" }, h("label", { for: "bitlocker-pw2" }, t("dr.bitlocker_pw2")), pw2),
    h("div", { class: "actions" }, writeBtn), formStatus, formError);
    const save = h("button", { id: "bitlocker-save", type: "button", on: { click: () => {
      replace(error);
      saveForm.hidden = false;
      pw1.focus();
    } } }, t(s.saved ? "dr.bitlocker_saved" : "dr.bitlocker_save"));
    const done = h("button", { id: "bitlocker-done", type: "button", on: { click: () => closeKeys(s.saved ? "done_backed_up" : "done") } },
      t("dr.bitlocker_done"));
    replace(keyCard, h("h2", { id: "bl-title" }, t("dr.bitlocker_title", { drive: s.drive })),
      h("ul", { class: "keys" }, s.keys.map((k) => h("li", {}, h("code", {}, k.key)))),
      h("div", { class: "actions" }, send, save, done), saveForm, error);
  };
  async function showKeys(ev) {
    if (state.keys) await closeKeys("done");
    const id = ev.id;
    await guard(id, true).catch(() => {});
    let keys = [];
    try {
      keys = keyItems(await invoke("bitlocker_key_take", { session, id }));
    } catch {
      keys = [];
    }
    if (!keys.length) {
      await invoke("answer_bitlocker_key", { session, id, action: "take_failed" }).catch(() => {});
      await guard(id, false).catch(() => {});
      return;
    }
    await delay(GUARD_SETTLE_MS);
    state.keys = { id, drive: typeof ev.drive === "string" ? ev.drive : "", canSend: ev.can_send === true, keys, saved: false };
    renderKeys();
  }
  // The request ended elsewhere: keys shown for it go.
  const keyState = (ev) => {
    if (state.keys && state.keys.id === ev.id && ["cancelled", "timeout", "closed"].includes(ev.state)) return closeKeys("hidden");
    return null;
  };

  const refresh = () => {
    renderWindows();
    renderConsole();
    renderKeys();
  };
  refresh();
  return { cards: [keyCard, consoleCard, windowsCard], refresh, renderConsole, showKeys, keyState, closeKeys };
}
