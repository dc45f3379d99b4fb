// One control, one call at a time: the control is disabled while the call runs and shows a spinner once the
// call has taken longer than `delay`; a press while it runs sends nothing.

export function busyRunner({ delay = 300, setTimer = setTimeout, clearTimer = clearTimeout } = {}) {
  let running = false;
  return async function run(fn, { onStart, onSpin, onDone } = {}) {
    if (running) return { skipped: true };
    running = true;
    onStart?.();
    const timer = setTimer(() => onSpin?.(), delay);
    try {
      return { value: await fn() };
    } catch (error) {
      return { error };
    } finally {
      clearTimer(timer);
      running = false;
      onDone?.();
    }
  };
}

// The DOM side: the element gets `disabled`, `aria-busy` and the class "spinning".
export function busyControl(el, opts) {
  const run = busyRunner(opts);
  return (fn) =>
    run(fn, {
      onStart: () => {
        el.disabled = true;
        el.setAttribute("aria-busy", "true");
      },
      onSpin: () => el.classList.add("spinning"),
      onDone: () => {
        el.disabled = false;
        el.removeAttribute("aria-busy");
        el.classList.remove("spinning");
      },
    });
}
