// The remote console: opening it with a shell the host offers, one command at a time, its output as plain text
// (control sequences stripped, the last lines kept), cancelling with Ctrl+C, the exit code and closing. No DOM;
// the page gives the sender and a change callback.

export const CONSOLE_LINES_MAX = 10000;
export const HISTORY_MAX = 100;
export const CONSOLE_ID_BASE = 0x40000000;

// Control sequences of a terminal: CSI (ESC [ … final), OSC (ESC ] … BEL or ESC \), other two-byte ESC sequences,
// and the C0 and C1 controls except tab and line feed.
const SEQ = /\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[PX^_][^\x1b]*\x1b\\|\x1b[ -/]*[0-~]|\x9b[0-?]*[ -/]*[@-~]/g;
const CONTROLS = /[\x00-\x08\x0b-\x1f\x7f\x80-\x9f]/g;
// An escape at the end of a piece whose sequence is not complete yet: held back for the next piece.
const OPEN_TAIL = /(?:\x1b(?:\[[0-?]*[ -/]*|\][^\x07\x1b]*|[PX^_][^\x1b]*|[ -/]*)?|\x1b[\]PX^_][^\x07]*\x1b)$/;

// Splits `text` (with `held`, the unfinished sequence of the piece before) into shown text and what to hold back.
export function stripControls(held, text) {
  let s = held + text;
  let rest = "";
  const open = OPEN_TAIL.exec(s);
  if (open && open[0].length <= 4096) {
    rest = open[0];
    s = s.slice(0, open.index);
  }
  s = s.replace(SEQ, "").replace(/\r\n/g, "\n").replace(/\r(?!$)/g, "\n").replace(CONTROLS, "");
  return { text: s, held: rest };
}

// The shown lines after `text` was added: complete lines plus the line being written, at most `max` in all.
export function appendLines(lines, text, max = CONSOLE_LINES_MAX) {
  if (!text) return lines;
  const parts = text.split("\n");
  const out = lines.length ? lines.slice() : [""];
  out[out.length - 1] += parts[0];
  for (let i = 1; i < parts.length; i++) out.push(parts[i]);
  return out.length > max ? out.slice(out.length - max) : out;
}

// Up/Down through the commands sent: `pos` is the index into the history, history.length being the fresh line.
export function historyStep(history, pos, dir) {
  const next = Math.min(history.length, Math.max(0, pos + dir));
  return { pos: next, text: next < history.length ? history[next] : "" };
}

const isInt = (v) => Number.isInteger(v) && v >= 0;

export function initialConsole() {
  return {
    open: false,
    available: false,
    shells: [],
    shell: "",
    // idle, asking, awaiting_host, open, failed, denied, closed
    phase: "idle",
    reason: null,
    elevated: false,
    id: null,
    lines: [],
    running: null,
    exit: null,
    cwd: null,
    history: [],
    // The administrator console window on the host's own desktop: offered, and its request's state.
    windowOffered: false,
    window: null,
  };
}

export function consoleController({ sendControl, changed }) {
  let s = initialConsole();
  let nextId = CONSOLE_ID_BASE;
  let seq = 0;
  let held = "";
  // The history position and the line being typed live outside the shown state: keys move them without a rebuild.
  let pos = 0;
  let draft = "";
  let features = [];
  let shells = [];
  let input = false;
  // Every command run in this session, for the service report: what was typed, when, and how it ended.
  const runs = [];
  const set = (patch) => {
    s = { ...s, ...patch };
    changed();
  };
  const live = () => s.phase === "open" || s.phase === "asking" || s.phase === "awaiting_host";

  function output(text) {
    const r = stripControls(held, text);
    held = r.held;
    return appendLines(s.lines, r.text);
  }
  // A line of the page's own (the command as sent) starts on a fresh line.
  function ownLine(text) {
    const lines = s.lines.length && s.lines[s.lines.length - 1] !== "" ? [...s.lines, ""] : s.lines;
    return appendLines(lines, `${text}\n`);
  }

  function offer() {
    const shell = shells.includes(s.shell) ? s.shell : shells[0] || "";
    const ok = input && shells.length > 0;
    set({ available: ok && features.includes("console"), shells, shell, windowOffered: ok && features.includes("console_window") });
  }

  return {
    get state() {
      return s;
    },
    get draft() {
      return draft;
    },
    caps(msg) {
      features = msg.features;
      shells = msg.console_shells;
      offer();
    },
    // The console needs remote control of the computer.
    perm(p) {
      input = !!(p && p.input);
      offer();
    },
    // A control text of the console's kinds, already parsed; true when it was one.
    control(m) {
      switch (m.t) {
        case "console": {
          if (!isInt(m.id) || typeof m.state !== "string" || m.id !== s.id) return true;
          const reason = typeof m.reason === "string" ? m.reason.slice(0, 64) : null;
          if (m.state === "open") {
            set({ phase: "open", reason: null, elevated: m.elevated === true, shell: typeof m.shell === "string" ? m.shell : s.shell });
          } else if (["awaiting_host", "failed", "denied", "closed"].includes(m.state)) {
            set({ phase: m.state, reason, running: m.state === "awaiting_host" ? s.running : null });
          }
          return true;
        }
        case "console_out":
          if (!isInt(m.id) || !isInt(m.seq) || typeof m.data !== "string" || m.id !== s.id) return true;
          set({ lines: output(m.data) });
          return true;
        case "console_exit": {
          if (!isInt(m.id) || !isInt(m.seq) || m.id !== s.id || !s.running || s.running.seq !== m.seq) return true;
          held = "";
          const exit = {
            seq: m.seq,
            code: Number.isInteger(m.code) ? m.code : null,
            cancelled: m.cancelled === true,
            timeout: m.timeout === true,
            truncated: m.truncated === true,
            error: typeof m.error === "string" ? m.error.slice(0, 64) : null,
          };
          const ran = runs.find((r) => r.id === m.id && r.seq === m.seq);
          if (ran) Object.assign(ran, { code: exit.code, cancelled: exit.cancelled, timeout: exit.timeout, error: exit.error, done: true });
          const lines = s.lines.length && s.lines[s.lines.length - 1] !== "" ? [...s.lines, ""] : s.lines;
          set({ running: null, exit, lines, cwd: typeof m.cwd === "string" ? m.cwd : s.cwd });
          return true;
        }
        case "console_window":
          if (m.state === "opened" || m.state === "failed") {
            set({ window: { state: m.state, reason: typeof m.reason === "string" ? m.reason.slice(0, 64) : null } });
          }
          return true;
        default:
          return false;
      }
    },
    toggle(open = !s.open) {
      set({ open });
    },
    pick(shell) {
      if (s.shells.includes(shell)) set({ shell });
    },
    // Opens a console with the chosen shell; a console already open or asked for is kept.
    start() {
      if (!s.available || live()) return;
      const id = nextId++;
      held = "";
      set({ id, phase: "asking", reason: null, elevated: false, lines: [], running: null, exit: null, cwd: null });
      sendControl({ t: "console_open", id, shell: s.shell });
    },
    // A console window at the computer, in which the technician then works through the picture.
    openWindow() {
      if (!s.windowOffered || (s.window && s.window.state === "asking")) return;
      set({ window: { state: "asking", reason: null } });
      sendControl({ t: "console_window", shell: s.shell });
    },
    // Sends the typed command; false when it was not sent (no open console, one still running, an empty line).
    run(cmd) {
      if (s.phase !== "open" || s.running || !cmd.trim()) return false;
      seq += 1;
      const history = s.history[s.history.length - 1] === cmd ? s.history : [...s.history, cmd].slice(-HISTORY_MAX);
      pos = history.length;
      draft = "";
      set({ running: { seq }, exit: null, history, lines: ownLine(`${s.cwd ? s.cwd : ""}$ ${cmd}`) });
      sendControl({ t: "console_run", id: s.id, cmd, seq });
      runs.push({ id: s.id, seq, cmd, at: Date.now(), elevated: s.elevated, code: null, cancelled: false, timeout: false,
        error: null, done: false });
      return true;
    },
    cancel() {
      if (s.phase === "open" && s.running) sendControl({ t: "console_cancel", id: s.id });
    },
    close() {
      if (!live()) return;
      sendControl({ t: "console_close", id: s.id });
    },
    // Up (-1) and Down (+1) in the input line: the text to show.
    recall(dir, current) {
      if (pos === s.history.length) draft = current;
      const r = historyStep(s.history, pos, dir);
      pos = r.pos;
      return pos === s.history.length ? draft : r.text;
    },
    type(text) {
      if (pos === s.history.length) draft = text;
    },
    clear() {
      set({ lines: [] });
    },
    // The commands run so far, oldest first.
    ran() {
      return runs.map((r) => ({ ...r }));
    },
    // The connection ended: an open console is gone with it.
    lost() {
      held = "";
      features = [];
      shells = [];
      input = false;
      s = { ...initialConsole(), open: s.open, lines: s.lines, history: s.history,
        phase: live() ? "closed" : s.phase, reason: live() ? "lost" : s.reason };
      changed();
    },
  };
}
