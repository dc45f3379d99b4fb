// The symptom check in the Tools panel: the technician's choice as the module's arguments, and the host's
// diagnosis as rows of words (verdict, likely causes, checks, findings, next steps, what was not checked).
// Pure: no DOM, no window. Every word from the host goes through a table of texts; a word the table lacks is
// shown as a sentence saying this window cannot name it, never as it came.

import { KNOWN_MODULES } from "./modules.js";

export const SYMPTOM_MODULE = "fenwax";
// The words the host has a plan of checks for, in the order the choice offers them.
export const SYMPTOMS = ["slow", "freeze", "boot", "heat", "sound", "internet", "storage", "other"];
export const DAYS_DEFAULT = 30;
export const DAYS_MIN = 1;
export const DAYS_MAX = 90;
// The host keeps this many characters of the description; the field takes no more.
export const DESCRIPTION_MAX = 500;

const CHECKS = ["disk", "load", "space", "startup", "heat", "network", "audio", "events", "crashes"];
const STATUSES = ["ok", "warning", "critical", "unsupported", "unknown"];
const VERDICTS = ["ok", "warning", "critical", "unknown"];
const CONFIDENCES = ["high", "medium", "low"];
const SEVERITIES = ["critical", "warning", "info"];
const CAUSES = ["cpu_hog", "too_little_ram", "needs_restart", "ram_fault", "hardware_fault", "system_crash", "disk_failing",
  "disk_link", "disk_suspect", "disk_full", "overheating", "power_loss", "app_unstable", "too_many_startup",
  "service_failure", "net_no_link", "net_router", "net_dns", "net_provider", "net_slow", "audio_service", "audio_driver",
  "audio_no_device", "audio_disabled", "audio_muted", "incomplete", "none_found"];
// The modules the diagnosis may recommend next.
const NEXT = ["quellin", "fenwax", "zerlot", "space", "battery"];

const isStr = (v) => typeof v === "string";
const isObj = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const list = (v) => (Array.isArray(v) ? v : []);
const cut = (s, n) => (s.length > n ? `${s.slice(0, n)}…` : s);
const known = (table, v) => isStr(v) && table.includes(v);

// The module's arguments from the panel's form: null until a symptom is chosen. The days are a whole number from
// 1 to 90 (30 when the field holds none); the description is sent trimmed and at most 500 characters long.
export function symptomArgs(form = {}) {
  if (!known(SYMPTOMS, form.symptom)) return null;
  const text = isStr(form.description) ? form.description.trim() : "";
  return { symptom: form.symptom, description: [...text].slice(0, DESCRIPTION_MAX).join(""), days: formDays(form.days) };
}

export function formDays(v) {
  const s = String(v ?? "").trim();
  if (!/^\d+$/.test(s)) return DAYS_DEFAULT;
  return Math.min(DAYS_MAX, Math.max(DAYS_MIN, Number(s)));
}

// The symptom check's progress note "plan:<check>,<check>…|<i>": the step and the check it is at; the last step
// (i equal to the number of checks) is the diagnosis.
export function planNote(note) {
  const m = /^plan:([a-z_,]*)\|(\d+)$/.exec(note || "");
  if (!m) return null;
  const checks = m[1] ? m[1].split(",") : [];
  const i = Number(m[2]);
  if (i > checks.length) return null;
  return { done: Math.min(i + 1, checks.length), total: checks.length, check: i < checks.length ? checks[i] : null };
}

const unnamed = (t) => t("viewer.tools.sym.unnamed");
export const symptomName = (t, word) => (known(SYMPTOMS, word) ? t(`viewer.tools.sym.s.${word}`) : unnamed(t));
export const checkName = (t, id) => (known(CHECKS, id) ? t(`viewer.tools.sym.check.${id}`) : unnamed(t));

// The progress line of a running symptom check in words, or null when the note is not the check's own.
export function planText(t, note) {
  const p = planNote(note);
  if (!p) return null;
  if (p.check === null) return t("viewer.tools.sym.note.diagnosis");
  return t("viewer.tools.sym.note.check", { done: p.done, total: p.total, check: checkName(t, p.check) });
}

// One finding in words, its facts from "vars" put in as text; a finding whose facts do not fit its kind is named
// like an unknown one.
function findingText(t, f) {
  const v = isObj(f.vars) ? f.vars : {};
  const name = isStr(v.name) && v.name.trim() ? cut(v.name.trim(), 64) : null;
  const amount = (x) => (isStr(x) && x.trim() ? cut(x.trim(), 24) : null);
  switch (f.id) {
    case "cpu_busy": {
      if (typeof v.pct !== "number" || !Number.isFinite(v.pct)) break;
      const pct = Math.round(v.pct);
      return name ? t("viewer.tools.sym.f.cpu_busy_named", { pct, name }) : t("viewer.tools.sym.f.cpu_busy", { pct });
    }
    case "memory_full": {
      const used = amount(v.used);
      const total = amount(v.total);
      if (!used || !total) break;
      return name ? t("viewer.tools.sym.f.memory_full_named", { used, total, name })
        : t("viewer.tools.sym.f.memory_full", { used, total });
    }
    case "swap_heavy": {
      const used = amount(v.used);
      if (used) return t("viewer.tools.sym.f.swap_heavy", { used });
      break;
    }
    case "uptime_long":
      if (Number.isSafeInteger(v.days) && v.days >= 0) return t("viewer.tools.sym.f.uptime_long", { count: v.days });
      break;
    default:
  }
  return unnamed(t);
}

const moduleName = (t, id) => (known(NEXT, id) && KNOWN_MODULES.includes(id) ? t(`viewer.tools.m.${id}`) : unnamed(t));

// The diagnosis as the panel shows it. `level` and `tone` only pick a look; every shown value is a text.
export function diagnosisRows(t, report) {
  const r = isObj(report) ? report : {};
  const verdict = known(VERDICTS, r.verdict) ? r.verdict : "unknown";
  const causes = list(r.causes).filter(isObj).slice(0, 3).map((c) => {
    const confidence = known(CONFIDENCES, c.confidence) ? c.confidence : "low";
    if (!known(CAUSES, c.id)) return { tone: confidence, text: unnamed(t), confidence: t(`viewer.tools.sym.conf.${confidence}`) };
    // "No cause found" and "incomplete" are statements, not causes with a likelihood.
    const plain = c.id === "incomplete" || c.id === "none_found";
    return { tone: plain ? "plain" : confidence, text: t(`viewer.tools.sym.cause.${c.id}`),
      confidence: plain ? "" : t(`viewer.tools.sym.conf.${confidence}`) };
  });
  const checks = list(r.checks).filter(isObj).map((c) => {
    const status = known(STATUSES, c.status) ? c.status : null;
    return {
      level: status || "unknown",
      name: checkName(t, c.id),
      status: status ? t(`viewer.tools.sym.status.${status}`) : unnamed(t),
      detail: isStr(c.detail) ? cut(c.detail.trim(), 200) : "",
    };
  });
  const findings = list(r.findings).filter(isObj).map((f) => {
    const severity = known(SEVERITIES, f.severity) ? f.severity : "info";
    return {
      level: severity,
      severity: t(`viewer.tools.sym.sev.${severity}`),
      text: findingText(t, f),
      check: known(CHECKS, f.check) ? checkName(t, f.check) : "",
    };
  });
  const names = (items, name) => [...new Set(list(items).filter(isStr))].map((x) => name(t, x));
  const days = Number.isSafeInteger(r.days) && r.days > 0 ? r.days : null;
  const description = isStr(r.description) ? cut(r.description.trim(), DESCRIPTION_MAX) : "";
  return {
    verdict: { level: verdict, text: t(`viewer.tools.sym.verdict.${verdict}`) },
    symptom: isStr(r.symptom) ? symptomName(t, r.symptom) : "",
    description,
    days: days === null ? "" : t("viewer.tools.sym.days_line", { count: days }),
    causes,
    checks,
    findings,
    next: names(r.next, moduleName),
    unchecked: names(r.unchecked, checkName),
  };
}

// The diagnosis as one step of the service report: the symptom, the likely causes and the modules worth running.
export function diagnosisStep(t, report) {
  const d = diagnosisRows(t, report);
  const causes = d.causes.map((c) => (c.confidence ? `${c.text} (${c.confidence})` : c.text)).join("; ");
  return {
    area: d.symptom ? `${t("viewer.tools.m.fenwax")}: ${d.symptom}` : t("viewer.tools.m.fenwax"),
    result: [d.verdict.text, causes].filter(Boolean).join(" "),
    verdict: report.verdict,
    next: d.next.join(", "),
  };
}
