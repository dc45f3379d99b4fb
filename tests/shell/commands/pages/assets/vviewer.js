// The viewer page of the viewer-window tests: reports its start, never that it is ready.
import { invoke } from "./bridge.js";

invoke("test_loaded", {});
