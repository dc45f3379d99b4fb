// Texts by key from the language tables. A missing key falls back to English, then to the key itself; counted
// texts pick their form ("key.one", ".few", ".many", ".other") by the language's plural rules; parameters are
// put in as plain text.
import pl from "../../i18n/pl.js";
import en from "../../i18n/en.js";
import uk from "../../i18n/uk.js";
import de from "../../i18n/de.js";
import es from "../../i18n/es.js";
import fr from "../../i18n/fr.js";
import it from "../../i18n/it.js";
import nl from "../../i18n/nl.js";
import cs from "../../i18n/cs.js";
import tr from "../../i18n/tr.js";
import ja from "../../i18n/ja.js";
import ptBR from "../../i18n/pt-BR.js";

export const TABLES = { pl, en, uk, de, es, fr, it, nl, cs, tr, ja, "pt-BR": ptBR };
export const LANGS = Object.keys(TABLES);
export const LANG_KEY = "krv.lang";

// The stored choice, else the first browser language that is one of ours (by full tag, then by its base), else pl.
export function resolveLang(stored, languages = []) {
  if (LANGS.includes(stored)) return stored;
  for (const tag of languages || []) {
    if (typeof tag !== "string") continue;
    const exact = LANGS.find((l) => l.toLowerCase() === tag.toLowerCase());
    if (exact) return exact;
    const base = tag.split("-")[0].toLowerCase();
    if (base === "pt") continue;
    if (LANGS.includes(base)) return base;
  }
  return "pl";
}

function fill(text, params) {
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in params ? String(params[name]) : whole));
}

function lookup(table, lang, key, params) {
  if (params && typeof params.count === "number") {
    const form = new Intl.PluralRules(lang).select(params.count);
    const text = table[`${key}.${form}`] ?? table[`${key}.other`];
    if (text !== undefined) return text;
  }
  return table[key];
}

export function translator(lang, tables = TABLES) {
  const own = tables[lang] || {};
  const fallback = tables.en || {};
  const t = (key, params) => {
    const text = lookup(own, lang, key, params) ?? lookup(fallback, "en", key, params);
    return text === undefined ? key : fill(text, params);
  };
  t.lang = lang;
  t.has = (key) => key in own || key in fallback;
  // The language's own text, without the English fallback (counted texts by their forms).
  t.hasOwn = (key) => key in own || `${key}.other` in own;
  return t;
}
