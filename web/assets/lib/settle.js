// A consent button that acts only once it has stayed where it is for a moment: after it appeared, and after every
// move, clicks are ignored for `ms`, so that a click aimed at something else cannot land on it as it slides under
// the pointer (the other side sees the pointer and can change what lies above it). While it waits it carries the
// class "settling".
export const SETTLE_MS = 1000;

// Calls `fn(event)` for the clicks on `button` that come once it has settled. `now`, `frame` and `later` are the
// clock, the animation-frame scheduler and a timer (seams for tests); the timer clears the class also where no
// animation frames come.
export function onSettledClick(button, fn, {
  ms = SETTLE_MS, now = () => performance.now(), frame = (f) => requestAnimationFrame(f), later = (f, t) => setTimeout(f, t),
} = {}) {
  let since = now();
  let at = null;
  let shown = false;
  const where = () => {
    if (!button.isConnected) return null;
    const r = button.getBoundingClientRect();
    return `${r.left} ${r.top} ${r.width} ${r.height}`;
  };
  const look = () => {
    const w = where();
    if (w !== at) {
      at = w;
      since = now();
      later(look, ms + 20);
    }
    const settling = now() - since < ms;
    button.classList.toggle("settling", settling);
    return settling;
  };
  const watch = () => {
    shown ||= button.isConnected;
    // Gone from the page for good: nothing more to watch.
    if (shown && !button.isConnected) return;
    look();
    frame(watch);
  };
  watch();
  button.addEventListener("click", (e) => {
    if (look()) {
      e.preventDefault();
      return;
    }
    fn(e);
  });
  return button;
}
