import { test } from "node:test";
import assert from "node:assert/strict";
import { addRecent, applySessionEvent, initialSessions, statusFromEvent, trayTexts } from "../../web/assets/main/sessions.js";
import { translator } from "../../web/assets/lib/i18n.js";

test("sessions follow the host events; the counts stand until the first one", () => {
  let s = initialSessions();
  assert.equal(s.known, false);
  s = applySessionEvent(s, { type: "chat", session: "a", text: "x" });
  assert.equal(s.known, false);
  s = applySessionEvent(s, { type: "incoming_request", session: "a", from_id: "111222333", from_name: "" });
  assert.deepEqual(s, { known: true, list: [{ session: "a", name: "111222333", active: false }] });
  s = applySessionEvent(s, { type: "session_started", session: "a", from_name: "Jan" });
  s = applySessionEvent(s, { type: "session_started", session: "b", from_name: "Ewa" });
  assert.deepEqual(s.list.map((x) => [x.session, x.name, x.active]), [["a", "Jan", true], ["b", "Ewa", true]]);
  s = applySessionEvent(s, { type: "session_ended", session: "a", reason: "viewer" });
  assert.deepEqual(s.list.map((x) => x.session), ["b"]);
});

test("status from registration and disconnection", () => {
  const online = statusFromEvent({ state: "connecting" }, { type: "registered", id: "731604258", alias: null });
  assert.deepEqual(online, { state: "online", id: "731604258", alias: null, invite_only_unconfirmed: false });
  assert.deepEqual(statusFromEvent(online, { type: "signal_disconnected", retry_in_secs: 5 }),
    { state: "offline", retry_in_secs: 5 });
  assert.equal(statusFromEvent(online, { type: "chat" }), online);
});

test("recent targets: newest first, no repeats, at most eight", () => {
  let list = [];
  for (let i = 0; i < 10; i++) list = addRecent(list, `t${i}`);
  list = addRecent(list, " t5 ");
  assert.deepEqual(list, ["t5", "t9", "t8", "t7", "t6", "t4", "t3", "t2"]);
  assert.deepEqual(addRecent(list, "  "), list);
});

test("the ten tray texts keep the shell's placeholder", () => {
  const texts = trayTexts(translator("en"));
  assert.deepEqual(Object.keys(texts), ["open", "quit", "quit_refused", "hide", "connected", "disconnect",
    "disconnect_all", "show_session", "camera_on", "camera_stop"]);
  assert.equal(texts.connected, "Connected: {name}");
  assert.equal(trayTexts(translator("pl")).open, "Otwórz Pontra");
});
