// The main page of the viewer-window tests: reports its start and every "viewer-failed" it receives.
import { invoke, listen } from "./bridge.js";

listen("viewer-failed", (e) => invoke("test_event", { event: e.event, payload: e.payload }));
invoke("test_loaded", {});
