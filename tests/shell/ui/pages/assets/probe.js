// Reports to the test's native commands what this page saw: its start, the events it received and clicks.
import { invoke, listen } from "./bridge.js";

for (const name of ["ping", "pong", "clipx-drag", "drawer-open"]) {
  listen(name, (e) => invoke("test_event", { event: e.event, payload: e.payload }));
}
document.addEventListener("mousedown", () => invoke("test_click", {}));
invoke("test_loaded", { inline: window.inlineRan === true, nonce: window.nonceRan === true });
