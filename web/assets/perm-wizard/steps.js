// The permission wizard's steps, one per fact of `linux_status`: the desktop session, the screen-capture
// library, the desktop's screen-sharing consent and the sound capture. On X11 nothing needs granting.

// {id, state} with state "ok", "todo" (the person can act here) or "missing" (something to install).
export function wizardSteps(status) {
  const s = status && typeof status === "object" ? status : {};
  const wayland = s.session === "wayland";
  const steps = [{ id: "session", state: "ok" }];
  if (wayland) {
    steps.push({ id: "pipewire", state: s.pipewire === true ? "ok" : "missing" });
    steps.push({ id: "consent", state: s.consent === true ? "ok" : s.pipewire === true ? "todo" : "missing" });
    // Remote control needs the desktop's remote-desktop portal; nothing here can grant it where there is none.
    if (s.input === false) {
      steps.push({ id: "input", state: "missing", reason: typeof s.input_reason === "string" ? s.input_reason : "no_remote_desktop" });
    } else if (s.input === true) {
      steps.push({ id: "input", state: "ok" });
    }
  }
  steps.push({ id: "audio", state: s.audio === true ? "ok" : "missing" });
  return steps;
}

// Screen sharing works but the technician can only watch: the desktop takes no injected input.
export function viewOnly(status) {
  return !!status && typeof status === "object" && status.session === "wayland" && status.input === false;
}

// Screen sharing works: on X11 always, on Wayland with the capture library and the consent.
export function screenReady(status) {
  const s = status && typeof status === "object" ? status : {};
  return s.session !== "wayland" || (s.pipewire === true && s.consent === true);
}
