// Stands in for the consent page's script: reports every host event the page receives to the test.
import { invoke, listen } from "./bridge.js";

listen("host-event", (e) => invoke("test_event", { event: e.event, payload: e.payload }));
invoke("test_loaded", {});
