// What every page does at start: its language from the stored choice or the browser, uncaught errors to the
// program's log (the message and place only), and "lang-changed" from the main page.
import { LANG_KEY, resolveLang, translator } from "./i18n.js";
import { isNotFound } from "./errors.js";

export function pageLang() {
  let stored = null;
  try {
    stored = localStorage.getItem(LANG_KEY);
  } catch {
    stored = null;
  }
  return resolveLang(stored, navigator.languages);
}

export function storeLang(lang) {
  try {
    localStorage.setItem(LANG_KEY, lang);
  } catch {
    // Private storage refused: the choice lasts until the page reloads.
  }
}

export function setupPage(invoke, listen, onLang) {
  const report = (text) => invoke("debug_log", { msg: text }).catch(() => {});
  window.addEventListener("error", (e) => report(`strona: ${e.message} (${e.filename}:${e.lineno})`));
  window.addEventListener("unhandledrejection", (e) => {
    const r = e.reason;
    report(`strona: nieobsłużony błąd: ${r && r.message ? r.message : typeof r === "string" ? r : "?"}`);
  });
  const t = translator(pageLang());
  document.documentElement.lang = t.lang;
  if (onLang) {
    listen("lang-changed", (e) => {
      const lang = resolveLang(e.payload && e.payload.lang, navigator.languages);
      document.documentElement.lang = lang;
      onLang(translator(lang));
    });
  }
  return t;
}

// A call made in the background: a command that is not there yet is no error.
export async function quiet(promise, fallback = null) {
  try {
    return await promise;
  } catch (e) {
    if (!isNotFound(e)) console.warn(e);
    return fallback;
  }
}
