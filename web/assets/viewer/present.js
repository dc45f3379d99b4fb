// The way from a received picture to the screen. A frame taken off the bridge is acknowledged at once, so the
// native side sends the next one while this one is drawn; drawing waits for the next animation frame, where the
// web engine shows it. A frame still undrawn when a newer one arrives is dropped: only the newest is drawn.
// While the page is hidden nothing is drawn and the newest frame stays unacknowledged, holding back the rest.
//
// deps: schedule(fn) runs fn before the next paint (requestAnimationFrame), hidden() tells whether the page is
// hidden, draw(frame) draws.
export function framePresenter({ schedule, hidden, draw }) {
  let next = null; // { frame, ack } not drawn yet
  let acked = true; // whether `next` was acknowledged
  let scheduled = false;
  let dropped = 0;
  let taken = 0;

  const paint = () => {
    scheduled = false;
    if (!next || hidden()) return;
    const { frame, ack } = next;
    next = null;
    if (!acked) {
      acked = true;
      ack();
    }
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
      next = { frame, ack };
      acked = !hidden();
      if (acked) ack();
      later();
    },
    // The page shown again: the frame that waited is acknowledged and drawn.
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
