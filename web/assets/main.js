import { listen } from "./bridge.js";

// Placeholder page: it only shows that the bridge is there.
listen("config-changed", () => {});
