// The way from a received picture to the screen. A frame taken off the bridge is acknowledged at once, so the
// native side sends the next one while this one is drawn; drawing waits for the next animation frame, where the
// web engine shows it. A frame still undrawn when a newer one arrives is dropped: only the newest is drawn.
// While the page is hidden (the window minimised or covered) frames are still taken and acknowledged, so the
// session and its recording go on; nothing is drawn, and the newest is drawn once the page shows again.
//
// deps: schedule(fn) runs fn before the next paint (requestAnimationFrame), hidden() tells whether the page is
// hidden, draw(frame) draws.
export function framePresenter({ schedule, hidden, draw }) {
  let next = null; // the frame not drawn yet
  let scheduled = false;
  let dropped = 0;
  let taken = 0;

  const paint = () => {
    scheduled = false;
    if (!next || hidden()) return;
    const frame = next;
    next = null;
    draw(frame);
  };
  const later = () => {
    if (scheduled) return;
    scheduled = true;
    schedule(paint);
  };

  return {
    // A frame from the bridge with the function that acknowledges it.
    take(frame, ack) {
      taken++;
      if (next) dropped++;
      next = frame;
      ack();
      if (!hidden()) later();
    },
    // The page shown again: the newest frame that came meanwhile is drawn.
    shown() {
      if (next && !hidden()) later();
    },
    get dropped() {
      return dropped;
    },
    // Frames taken off the bridge.
    get taken() {
      return taken;
    },
  };
}
