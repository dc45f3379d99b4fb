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

test("the update line follows the state, and the progress only while an update runs", async () => {
  const { updateLine, canInstallNow, canCheck, canDownload } = await import("../../web/assets/main/updates.js");
  const t = translator("en");
  const cases = [
    [null, null, "Updates have not been checked yet."],
    [{ state: "bogus" }, null, "Updates have not been checked yet."],
    [{ state: "checking" }, { phase: "failed", version: "2.0.0" }, "Checking for updates…"],
    [{ state: "updating", version: "2.0.0" }, null, "Version 2.0.0 found – updating."],
    [{ state: "updating", version: "2.0.0" }, { phase: "downloading", version: "2.0.0", progress: 0.426 },
      "Downloading version 2.0.0: 42%"],
    [{ state: "updating", version: "2.0.0" }, { phase: "downloading", version: "2.0.0", progress: 7 },
      "Downloading version 2.0.0: 100%"],
    [{ state: "updating", version: "2.0.0" }, { phase: "waiting", version: "2.0.0", with: "Jan, Ewa", can_now: true },
      "Version 2.0.0 will be installed when the sessions end (Jan, Ewa)."],
    [{ state: "updating", version: "2.0.0" }, { phase: "countdown", version: "2.0.0", s: 30 },
      "Installing version 2.0.0 in 30 s."],
    [{ state: "check_failed" }, { phase: "failed", version: "2.0.0" },
      "The update failed, or there is no release for this system."],
    [{ state: "offline" }, null, "Could not check for updates – the server cannot be reached."],
    [{ state: "available", version: "2.0.0" }, { phase: "failed", version: "1.9.0" }, "Version 2.0.0 is available."],
  ];
  for (const [state, progress, want] of cases) assert.equal(updateLine(t, state, progress), want, JSON.stringify(state));
  assert.match(updateLine(t, { state: "up_to_date", at: 1765000000 }, null), /^The program is up to date \(checked .*2025.*\)\.$/);

  assert.equal(canInstallNow({ state: "updating" }, { phase: "waiting", can_now: true }), true);
  assert.equal(canInstallNow({ state: "up_to_date" }, { phase: "waiting", can_now: true }), false);
  assert.equal(canInstallNow({ state: "updating" }, { phase: "downloading" }), false);
  assert.deepEqual(["unknown", "checking", "updating", "offline"].map((state) => canCheck({ state })),
    [true, false, false, true]);
  // Only a release this copy cannot install itself sends the person to the download page.
  assert.deepEqual(["available", "updating", "up_to_date", "check_failed"].map((state) => canDownload({ state })),
    [true, false, false, false]);
});

test("links: what the banner says for each kind, never a login token", async () => {
  const { describeLink, formatHelpCode } = await import("../../web/assets/main/links.js");
  const t = translator("en");
  const said = (link) => {
    const d = describeLink(link);
    return d && t(d.text, d.params);
  };
  assert.equal(formatHelpCode("ABCD1234"), "ABCD-1234");
  assert.match(said({ kind: "help", value: "ABCD1234" }), /ABCD-1234/);
  assert.match(said({ kind: "invite", value: "Ab3_x-9Z" }), /Ab3_x-9Z/);
  assert.doesNotMatch(said({ kind: "login", value: "krv_l_secret1234" }), /secret/);
  assert.equal(describeLink({ kind: "help", value: "" }), null);
  assert.equal(describeLink({ kind: "other", value: "x" }), null);
  assert.equal(describeLink(null), null);
});
