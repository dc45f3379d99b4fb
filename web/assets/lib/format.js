// Formatting of IDs, durations, sizes, dates and countries.

// A nine-digit device ID in groups of three; anything else unchanged.
export function formatId(id) {
  const s = String(id ?? "");
  return /^\d{9}$/.test(s) ? `${s.slice(0, 3)} ${s.slice(3, 6)} ${s.slice(6)}` : s;
}

// Seconds as m:ss, or h:mm:ss from an hour on.
export function formatDuration(secs) {
  const total = Math.max(0, Math.floor(Number(secs) || 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

// A length of time in words with its units, the two largest that matter: "45 s", "20 min 21 s", "3 godz. 5 min",
// "2 dni 4 godz." (`t` gives the words, so each language writes its own units).
export function durationText(t, secs) {
  const total = Math.max(0, Math.floor(Number(secs) || 0));
  const d = Math.floor(total / 86400);
  const h = Math.floor((total % 86400) / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (d > 0) return t(h ? "fmt.dur_dh" : "fmt.dur_d", { count: d, h });
  if (h > 0) return t(m ? "fmt.dur_hm" : "fmt.dur_h", { h, m });
  if (m > 0) return t(s ? "fmt.dur_ms" : "fmt.dur_m", { m, s });
  return t("fmt.dur_s", { s });
}

const UNITS = ["B", "KB", "MB", "GB", "TB"];

export function formatSize(bytes, lang = "pl") {
  let v = Math.max(0, Number(bytes) || 0);
  let i = 0;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  const digits = i === 0 || v >= 100 ? 0 : 1;
  return `${new Intl.NumberFormat(lang, { maximumFractionDigits: digits }).format(v)} ${UNITS[i]}`;
}

// Unix seconds as a local date and time.
export function formatDate(unixSecs, lang = "pl") {
  return new Intl.DateTimeFormat(lang, { dateStyle: "medium", timeStyle: "short" }).format(new Date(unixSecs * 1000));
}

// A time of day in milliseconds since the epoch, as hours and minutes.
export function formatTime(ms, lang = "pl") {
  return new Intl.DateTimeFormat(lang, { timeStyle: "short" }).format(new Date(ms));
}

// A two-letter region code as its name in the language; the code itself when unknown.
export function countryName(code, lang = "pl") {
  if (typeof code !== "string" || !/^[A-Za-z]{2}$/.test(code)) return code ?? "";
  try {
    return new Intl.DisplayNames([lang], { type: "region" }).of(code.toUpperCase()) ?? code;
  } catch {
    return code;
  }
}
