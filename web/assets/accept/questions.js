// What a question from the session asks the person at this computer, in words: a translation key, its parameters
// and, where several files are concerned, the list of them. The arguments come from the viewer (the host adds
// only a service's display name), so they are read as plain values and shown as text. A kind, or an action of a
// known kind, that this page cannot put into words gives null: such a question can only be refused.

const text = (v) => (typeof v === "string" && v.trim() !== "" ? v : null);
const texts = (v) => (Array.isArray(v) && v.length > 0 && v.every((x) => text(x) !== null) ? v : null);
const wholeNumber = (v) => (Number.isSafeInteger(v) && v >= 0 ? v : null);

// The entries of a quarantine action: objects naming a path inside the checked folder.
function quarantineFiles(v) {
  if (!Array.isArray(v) || v.length === 0) return null;
  const out = v.map((f) => (f && typeof f === "object" ? text(f.path) : null));
  return out.every((p) => p !== null) ? out : null;
}

const q = (key, params = {}, items = []) => ({ key, params, items });

// The symptoms a symptom check can look into; the caller's own description of the problem is listed as text.
const SYMPTOMS = new Set(["slow", "freeze", "boot", "heat", "sound", "internet", "storage", "other"]);
const DESCRIPTION_MAX = 500;
function symptomCheck(args) {
  if (!SYMPTOMS.has(args.symptom)) return null;
  const said = text(args.description);
  return q(`q.fenwax_${args.symptom}`, {}, said ? [[...said.trim()].slice(0, DESCRIPTION_MAX).join("")] : []);
}

const POWER = new Set(["restart", "shutdown", "sleep", "hibernate", "lock", "safe_mode"]);
const DEVICE_CHANGE = { dev_disable: "q.devices_disable", dev_enable: "q.devices_enable", dev_rollback: "q.devices_rollback" };
const SERVICE_STARTUP = { auto: "q.services_auto", manual: "q.services_manual", disabled: "q.services_disabled" };

function service(args) {
  const name = text(args.name);
  if (!name) return null;
  const display = text(args.display);
  return display && display !== name ? `${display} (${name})` : name;
}

// The system modules: without an action a listing, with one a change to the system.
function moduleQuestion(kind, args, action) {
  switch (kind) {
    case "processes": {
      if (!action) return q("q.processes_list");
      const name = text(args.name);
      const pid = wholeNumber(args.pid);
      return action === "kill" && name && pid !== null ? q("q.processes_kill", { name, pid }) : null;
    }
    case "services": {
      if (!action) return q("q.services_list");
      const name = service(args);
      if (!name) return null;
      if (action === "start" || action === "stop" || action === "restart") return q(`q.services_${action}`, { service: name });
      if (action === "startup" && Object.hasOwn(SERVICE_STARTUP, args.startup)) {
        return q(SERVICE_STARTUP[args.startup], { service: name });
      }
      return null;
    }
    case "programs": {
      if (!action) return q("q.programs_list");
      const name = text(args.name);
      if (!name) return null;
      if (action === "uninstall") return q("q.programs_uninstall", { name });
      if (action === "open_folder") return q("q.programs_folder", { name });
      return null;
    }
    case "events":
      if (action) return null;
      return typeof args.log === "string" && args.log.toLowerCase() === "security" ? q("q.events_security") : q("q.events");
    case "startup":
      return action ? null : q("q.startup_list");
    case "devices": {
      if (!action) return q("q.devices_list");
      if (action === "dev_manager") return q("q.devices_manager");
      if (action === "dev_rescan") return q("q.devices_rescan");
      const name = text(args.name);
      return Object.hasOwn(DEVICE_CHANGE, action) && name ? q(DEVICE_CHANGE[action], { name }) : null;
    }
    default:
      return null;
  }
}

// The file check: a scan of a folder, or moving files into its quarantine and back.
function fileCheck(args) {
  const folder = text(args.path);
  if (!folder) return null;
  // Any "action" member makes it a quarantine action for the host.
  if (args.action === undefined) return q(args.show_names === true ? "q.travok_scan_names" : "q.travok_scan", { folder });
  const files = quarantineFiles(args.files);
  if (!files) return null;
  if (args.action === "quarantine") return q("q.travok_quarantine", { folder, count: files.length }, files);
  // Where a restore writes is the host's own answer: without it the question cannot say where the files go.
  if (args.action === "restore") {
    const back = texts(args.destinations);
    return back && back.length === files.length ? q("q.travok_restore", { folder, count: files.length }, back) : null;
  }
  return null;
}

export function describeQuestion(kind, args) {
  if (typeof kind !== "string") return null;
  const a = args && typeof args === "object" && !Array.isArray(args) ? args : {};
  switch (kind) {
    case "files_browse":
      return q("q.files_browse");
    case "files_write": {
      const folder = text(a.path);
      return folder ? q("q.files_write", { folder }) : null;
    }
    case "files_rename": {
      const p = texts(a.path);
      return p && p.length === 2 ? q("q.files_rename", { from: p[0], to: p[1] }) : null;
    }
    case "files_delete": {
      const p = texts(a.path);
      return p ? q("q.files_delete", { count: p.length }, p) : null;
    }
    case "console":
    case "console_admin": {
      const shell = text(a.shell);
      return shell ? q(kind === "console" ? "q.console" : "q.console_admin", { shell }) : null;
    }
    case "camera":
      return q("q.camera");
    case "voice_mic":
      return q("q.voice_mic");
    case "privacy_mode":
      return q("q.privacy_mode");
    case "travok":
      return fileCheck(a);
    case "fenwax":
      return symptomCheck(a);
    default:
  }
  if (kind.startsWith("power_")) {
    const action = kind.slice("power_".length);
    return POWER.has(action) ? q(`q.power_${action}`) : null;
  }
  if (kind.startsWith("tool:")) {
    const name = text(a.name) || text(a.tool);
    if (!name) return null;
    const publisher = text(a.publisher);
    return publisher ? q("q.tool_publisher", { name, publisher }) : q("q.tool", { name });
  }
  // As the host reads it: an empty or non-text action is a listing.
  return moduleQuestion(kind, a, typeof a.action === "string" && a.action !== "" ? a.action : null);
}

// The files a transfer event names: [path, size] pairs from the host, or plain names.
export function transferFiles(files) {
  return (Array.isArray(files) ? files : [])
    .map((f) => (Array.isArray(f) ? f[0] : typeof f === "string" ? f : f && (f.name || f.path)))
    .map((f) => (typeof f === "string" && f !== "" ? f : "?"));
}

// The question of a copy from this computer that waits for an answer.
export function fileRequestQuestion(ev) {
  const files = transferFiles(ev.files);
  return files.length ? q("q.file_request", { count: files.length }, files) : q("q.file_request_unnamed");
}
