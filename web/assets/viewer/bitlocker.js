// A drive's recovery key, asked of the remote computer where the host offers it: the person there sees the key
// first and decides whether it is passed on. The states and the key as the host sends them, and a received key
// saved to a text file of the technician's choice (`recovery_key_save`). No DOM.

export const BITLOCKER_ID_BASE = 0x50000000;
const DRIVE = /^[A-Za-z]:$/;
// States after which the request is over.
const FINAL = ["bad_args", "unsupported", "host_app", "busy", "denied", "timeout", "needs_admin", "read_failed", "not_found",
  "cancelled", "no_recovery_key", "error", "done", "done_backed_up", "show_failed", "closed"];

export function readKeys(list) {
  if (!Array.isArray(list)) return [];
  return list.filter((k) => k && typeof k.id === "string" && typeof k.key === "string")
    .slice(0, 16).map((k) => ({ id: k.id.slice(0, 64), key: k.key.slice(0, 128) }));
}

export function initialBitlocker() {
  return { offered: false, open: false, drive: "C:", req: null };
}

// The text file's name and content for one received key of a drive.
export function recoveryKeyFile(drive, k) {
  const letter = /^[A-Z]:$/.test(drive) ? drive[0] : "X";
  return { name: `recovery-key-${letter}-${k.id.replace(/[^A-Za-z0-9-]/g, "_")}.txt`, content: `${drive}\r\n${k.id}\r\n${k.key}\r\n` };
}

export function bitlockerController({ sendControl, changed, invoke }) {
  let s = initialBitlocker();
  let nextId = BITLOCKER_ID_BASE;
  const set = (patch) => {
    s = { ...s, ...patch };
    changed();
  };
  const running = () => s.req && !FINAL.includes(s.req.state);
  return {
    get state() {
      return s;
    },
    caps(msg) {
      set({ offered: msg.modules.includes("zerlot") });
    },
    control(m) {
      if (m.t !== "bitlocker_key_state" && m.t !== "bitlocker_key_value") return false;
      if (!s.req || m.id !== s.req.id) return true;
      if (m.t === "bitlocker_key_value") set({ req: { ...s.req, keys: readKeys(m.keys) } });
      else if (typeof m.state === "string") {
        set({ req: { ...s.req, state: m.state.slice(0, 32), backedUp: m.backed_up === true } });
      }
      return true;
    },
    toggle(open = !s.open) {
      set({ open: open && s.offered });
    },
    setDrive(drive) {
      s = { ...s, drive };
    },
    ask() {
      if (!s.offered || running()) return false;
      const drive = s.drive.trim().toUpperCase();
      if (!DRIVE.test(drive)) {
        set({ req: { id: null, drive, state: "bad_args", keys: [], backedUp: false } });
        return false;
      }
      const id = nextId++;
      set({ drive, req: { id, drive, state: "sent", keys: [], backedUp: false, saved: null } });
      sendControl({ t: "bitlocker_key", id, drive });
      return true;
    },
    // Saves the request's key number `i`; `saved` then says {i, ok: true}, {i, cancelled: true} or {i, error}.
    async save(i) {
      const r = s.req;
      const k = r?.keys[i];
      if (!k || !invoke) return;
      const { name, content } = recoveryKeyFile(r.drive, k);
      let saved;
      try {
        saved = (await invoke("recovery_key_save", { name, content })) === true ? { i, ok: true } : { i, cancelled: true };
      } catch (e) {
        saved = { i, error: e };
      }
      if (s.req === r || s.req?.id === r.id) set({ req: { ...s.req, saved } });
    },
    cancel() {
      if (running()) sendControl({ t: "module_cancel", id: s.req.id });
    },
    lost() {
      s = { ...initialBitlocker(), req: s.req && running() ? { ...s.req, state: "closed" } : s.req };
      changed();
    },
  };
}
