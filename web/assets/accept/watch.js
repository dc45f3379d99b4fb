// Two readings the consent window takes once a second. Whether a viewer steers this computer's mouse or keyboard
// right now: while one does, the drawer holds back the buttons that consent (the host refuses them then anyway)
// and says why, so a viewer cannot click them through. And the session epoch, which changes whenever the table of
// sessions does: a window still waiting for its request reads its session again on a change, and a reading that a
// later one overtook is dropped.

export function sessionWatch(invoke) {
  let steered = false;
  let epoch = null;
  let asked = 0; // readings of the session started
  let applied = 0; // the newest of them applied
  let busy = false;
  return {
    get steered() {
      return steered;
    },
    // One reading of both; which of them changed. A failed call reads as "not steered" and "unchanged".
    async poll() {
      if (busy) return { steered: false, epoch: false };
      busy = true;
      try {
        const [s, e] = await Promise.all([
          invoke("remote_input_active").then((v) => v === true, () => false),
          invoke("session_epoch").then((v) => (Number.isSafeInteger(v) ? v : null), () => null),
        ]);
        const out = { steered: s !== steered, epoch: e !== null && epoch !== null && e !== epoch };
        steered = s;
        if (e !== null) epoch = e;
        return out;
      } finally {
        busy = false;
      }
    },
    // The session as `read` answers it, or undefined when a reading started later was applied first.
    async session(read) {
      const mine = ++asked;
      const info = await read();
      if (mine < applied) return undefined;
      applied = mine;
      return info;
    },
  };
}
