// The session drawer: permissions, chat, transfers, questions and the session's notices, with the footer
// actions; and the collapsed bar.
import { dialog, h, icon, replace } from "../lib/dom.js";
import { busyControl } from "../lib/busy.js";
import { errorText } from "../lib/errors.js";
import { formatDuration, formatTime } from "../lib/format.js";
import { onSettledClick } from "../lib/settle.js";
import { SETTABLE, fullPerm, outsideInvite } from "./perm.js";
import { mediaCard } from "./media.js";
import { describeQuestion, fileRequestQuestion } from "./questions.js";
import { transferLine } from "./transfers.js";
import { screenCards } from "./screen.js";
import { captureWords, inputWhy } from "../lib/capture.js";

const EXPAND_ICON = "M7 10l5 5 5-5z";
const COLLAPSE_ICON = "M7 14l5-5 5 5z";

function errorNodes(t, e) {
  const { text, detail } = errorText(t, e);
  return [h("span", {}, text), detail ? h("span", { class: "detail" }, t("common.detail", { detail })) : null];
}


// The words of a question, or null when this window cannot say what it asks. `granted` lists what the session may
// do now, as words; `note` is what answering yes lets in later.
function questionWords(q, { granted, graceless }) {
  if (q.kind === "trust") return { key: "dr.trust_q", params: { name: q.name }, items: granted(), note: "dr.trust_note" };
  if (q.kind === "file") return fileRequestQuestion(q.event);
  if (q.kind === "bitlocker") return typeof q.drive === "string" && q.drive !== "" ? { key: "q.bitlocker", params: { drive: q.drive }, items: [] } : null;
  const words = describeQuestion(q.module, q.args);
  // A restart asked for and allowed here lets the caller back in afterwards without a question.
  if (words && (q.module === "power_restart" || q.module === "power_safe_mode") && !graceless()) {
    return { ...words, note: "acc.restart_grace" };
  }
  return words;
}

export function drawerView(ctx) {
  const { t, invoke, session, state, collapse, expand, relay } = ctx;
  const name = state.name || "?";
  // A session that came through an invitation gets no return without a question after a restart.
  const graceless = () => !!(state.info && state.info.via_invite);
  const granted = () => {
    const on = SETTABLE.filter((k) => state.perm && state.perm[k]).map((k) => t(`acc.p.${k}`));
    return on.length ? on : [t("dr.trust_view_only")];
  };
  const elapsed = () => formatDuration((Date.now() - state.startedAt) / 1000);

  // Permissions.
  const permErrors = h("div", { id: "perm-error", class: "field-error", role: "alert" });
  const switches = new Map();
  const setPermission = async (key, value, input) => {
    replace(permErrors);
    input.disabled = true;
    const send = (confirmed) => invoke("set_permission", { session, name: key, value, confirmed });
    try {
      let perm;
      try {
        perm = await send(false);
      } catch (e) {
        if (e !== "perm.need_confirm") throw e;
        input.disabled = false;
        const ok = await dialog((close) => [
          h("h2", {}, t("dr.confirm_title")),
          h("p", {}, t("dr.confirm_text", { perm: t(`acc.p.${key}`) })),
          key === "restart" && !graceless() ? h("p", { id: "confirm-restart-note" }, t("acc.restart_grace")) : null,
          h("div", { class: "actions" },
            h("button", { id: "confirm-cancel", type: "button", on: { click: () => close(false) } }, t("common.cancel")),
            h("button", { id: "confirm-yes", type: "button", class: "primary", on: { click: () => close(true) } },
              t("dr.confirm_yes"))),
        ], { label: t("dr.confirm_title"), returnTo: input });
        if (!ok) return;
        input.disabled = true;
        perm = await send(true);
      }
      if (perm && typeof perm === "object") state.perm = fullPerm(perm);
    } catch (e) {
      replace(permErrors, errorNodes(t, e));
    } finally {
      input.disabled = false;
      syncPerm();
    }
  };
  // The host never grants what the caller's invitation leaves out, so those switches stay off and say why.
  const outside = outsideInvite(state.info);
  const unavailable = state.unavailable || new Map();
  const permList = h("ul", { class: "perms" }, SETTABLE.map((k) => {
    const na = unavailable.get(k);
    const out = outside.has(k) || !!na;
    const input = h("input", { id: `dperm-${k}`, type: "checkbox", role: "switch", disabled: out,
      "aria-describedby": out ? `dperm-${k}-why` : null });
    input.addEventListener("change", () => {
      const wanted = input.checked;
      input.checked = !wanted;
      setPermission(k, wanted, input);
    });
    switches.set(k, input);
    const why = out ? h("span", { id: `dperm-${k}-why`, class: "detail" },
      na ? t("acc.input_unavailable", { why: t(inputWhy(na)) }) : t("acc.invite_outside")) : null;
    return h("li", { class: out ? "outside" : null },
      h("label", { class: "switch", for: `dperm-${k}` }, input, h("span", {}, t(`acc.p.${k}`), why)));
  }));
  const syncPerm = () => {
    for (const [k, input] of switches) if (!input.disabled) input.checked = !!(state.perm && state.perm[k]);
  };

  // Chat: what the person types goes out whole; the log shows what `state.chat` keeps.
  const chatLog = h("ol", { id: "chat-log", class: "chat-log", "aria-live": "polite" });
  const chatInput = h("input", { id: "chat-input", type: "text", autocomplete: "off", "aria-label": t("dr.chat_input"),
    placeholder: t("dr.chat_input") });
  const chatError = h("div", { id: "chat-error", class: "field-error", role: "alert" });
  const sendBtn = h("button", { id: "chat-send", type: "button" }, t("dr.send"));
  const runSend = busyControl(sendBtn);
  const sendChat = async () => {
    const text = chatInput.value.trim();
    if (!text) return;
    replace(chatError);
    const r = await runSend(() => invoke("send_chat", { session, text }));
    if (r.skipped) return;
    if ("error" in r) {
      replace(chatError, errorNodes(t, r.error));
      return;
    }
    state.chat.own(text);
    chatInput.value = "";
    renderChat();
  };
  chatInput.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      sendChat();
    }
  });
  sendBtn.addEventListener("click", sendChat);
  const chatLine = (m) => {
    if (m.notice) return h("li", { class: "notice muted", dataset: { notice: m.notice } }, t("dr.chat_flood"));
    return h("li", { class: m.own ? "own" : "peer" },
      h("div", { class: "head" }, h("span", { class: "from" }, m.own ? t("dr.you") : name),
        typeof m.at === "number" ? h("time", { class: "when muted", datetime: new Date(m.at).toISOString() }, formatTime(m.at, t.lang)) : null),
      h("span", { class: "text" }, m.text),
      m.cut ? h("span", { class: "cut muted" }, " ", t("dr.chat_cut", { count: m.cut })) : null);
  };
  const renderChat = () => {
    replace(chatLog, state.chat.lines.map(chatLine));
    chatLog.lastElementChild?.scrollIntoView?.({ block: "nearest" });
  };

  // Transfers, questions and notices.
  const transfers = h("ul", { id: "transfers", class: "transfers" });
  const renderTransfers = () => {
    // A copy that waits for an answer is a question, not yet a transfer.
    const shown = [...state.transfers.values()].filter((x) => !(x.direction === "from_host" && x.state === "request"));
    replace(transfers, shown.map((x) => {
      const line = transferLine(t, x, document.documentElement.lang || "pl");
      const parts = [h("span", { class: "what" }, line.text)];
      if (line.sizes) parts.push(h("span", { class: "muted sizes" }, line.sizes));
      if (line.progress) parts.push(h("progress", { max: String(line.progress.total), value: String(line.progress.done) }));
      if (line.state) parts.push(h("span", { class: "muted state" }, line.state));
      if (line.stoppable) {
        const btn = h("button", { type: "button", dataset: { transfer: String(x.id) } }, t("dr.cancel_transfer"));
        const run = busyControl(btn);
        btn.addEventListener("click", () => run(() => invoke("cancel_transfer", { session, id: x.id })));
        parts.push(btn);
      }
      return h("li", { dataset: { id: String(x.id), kind: String(x.kind ?? "") } }, ...parts);
    }));
  };

  const questions = h("ul", { id: "questions", class: "questions" });
  // Each kind's answer, with the command named in its call so the window's command set can be checked against it.
  const sendAnswer = (kind, args) => {
    if (kind === "module") return invoke("answer_module_request", args);
    if (kind === "trust") return invoke("answer_trust_request", args);
    if (kind === "bitlocker") return invoke("answer_bitlocker_key", args);
    return invoke("answer_file_request", args);
  };
  const renderQuestions = () => {
    replace(questions, state.questions.map((q) => {
      const error = h("div", { class: "field-error", role: "alert" });
      const answer = (allow) => async () => {
        replace(error);
        try {
          const args = q.kind === "trust" ? { session, allow }
            : q.kind === "bitlocker" ? { session, id: q.id, action: allow ? "allow" : "deny" }
            : { session, id: q.id, allow };
          await sendAnswer(q.kind, args);
          // A console allowed here can be closed here.
          if (allow && q.kind === "module" && (q.module === "console" || q.module === "console_admin")) {
            state.console = q.module === "console_admin" ? "admin" : "user";
            screen.renderConsole();
          }
          state.questions = state.questions.filter((x) => x !== q);
          renderQuestions();
        } catch (e) {
          replace(error, errorNodes(t, e));
        }
      };
      const words = questionWords(q, { granted, graceless });
      // What this window cannot put into words it cannot let happen: only the refusal is offered.
      const deny = h("button", { type: "button", class: "deny", on: { click: answer(false) } }, t("dr.deny"));
      // While a viewer steers the mouse or keyboard, consent waits for the person's own hand.
      // It acts only once it has stayed in place for a moment: the questions above it may come and go.
      const allow = words
        ? onSettledClick(h("button", { type: "button", class: "allow primary", disabled: state.steered,
          title: state.steered ? t("dr.steered") : null }, t("dr.allow")), answer(true))
        : null;
      return h("li", { dataset: { kind: q.kind, known: words ? "yes" : "no" } },
        h("p", { class: "what" }, words ? t(words.key, words.params) : t("dr.unknown_q")),
        words && words.items.length ? h("ul", { class: "items" }, words.items.map((i) => h("li", {}, i))) : null,
        words && words.note ? h("p", { class: "note" }, t(words.note)) : null,
        h("div", { class: "actions" }, deny, allow),
        error);
    }));
  };

  const notices = h("div", { id: "notices" });
  const notice = (id, text, label, call, consents = false) => {
    const btn = h("button", { id: `${id}-btn`, type: "button", disabled: consents && state.steered }, label);
    const error = h("div", { class: "field-error", role: "alert" });
    const run = busyControl(btn);
    btn.addEventListener("click", async () => {
      const r = await run(call);
      if ("error" in r) replace(error, errorNodes(t, r.error));
      else if (!r.skipped) {
        state.notices.delete(id);
        renderNotices();
      }
    });
    return h("div", { id, class: "banner" }, h("p", {}, text), btn, error);
  };
  const renderNotices = () => {
    const items = [];
    if (state.steered) items.push(h("div", { id: "steered", class: "banner", role: "status" }, h("p", {}, t("dr.steered"))));
    const idle = state.notices.get("idle");
    if (idle) {
      const left = idle.left_secs;
      items.push(notice("idle", typeof left === "number" ? t("dr.idle", { count: left }) : t("dr.idle_soon"),
        t("dr.stay"), () => invoke("stay_connected", { session })));
    }
    if (state.notices.get("lock")) items.push(notice("lock", t("dr.lock_after"), t("dr.cancel_lock"),
      () => invoke("cancel_lock_after", { session })));
    if (state.notices.get("guard")) items.push(notice("guard", t("dr.guard"), t("dr.guard_off"),
      () => invoke("disable_input_guard", { session }), true));
    const privacy = state.notices.get("privacy");
    if (privacy) {
      items.push(h("div", { id: "privacy-alert", class: "banner", role: "alert" },
        h("p", {}, t("dr.privacy_alert", { app: privacy.app }))));
    }
    const capture = state.notices.get("capture");
    if (capture) {
      const words = captureWords(capture);
      items.push(h("div", { id: "capture-failed", class: "banner", role: "alert", dataset: { cause: words.cause } },
        h("p", {}, t("dr.capture_failed", { why: t(words.why) })), h("p", {}, t(words.fix)),
        words.detail ? h("p", { class: "detail" }, t("common.detail", { detail: words.detail })) : null));
    }
    if (state.notices.get("masking")) items.push(h("div", { id: "masking", class: "banner" }, h("p", {}, t("dr.masking_partial"))));
    const gaps = state.notices.get("rec_gaps");
    if (gaps) {
      const resumed = gaps.gaps === "resumed";
      items.push(h("div", { id: "rec-gaps", class: "banner", role: resumed ? "status" : "alert", dataset: { state: resumed ? "resumed" : "failing" } },
        h("p", {}, t(resumed ? "dr.rec_gaps_resumed" : gaps.gaps === "no_space" ? "dr.rec_gaps_full" : "dr.rec_gaps"))));
    }
    replace(notices, items);
  };

  // Recording on this computer: the switch shows what was last asked of the host service, which records into this
  // computer's recordings folder.
  const recError = h("div", { id: "rec-error", class: "field-error", role: "alert" });
  const recInput = h("input", { id: "host-record", type: "checkbox", role: "switch" });
  recInput.checked = !!state.hostRecording;
  recInput.addEventListener("change", async () => {
    const wanted = recInput.checked;
    replace(recError);
    recInput.disabled = true;
    try {
      const stamp = new Date().toISOString().slice(0, 16).replace("T", " ").replace(":", "-");
      await invoke("host_record", { session, on: wanted, name: `${name} ${stamp}` });
      state.hostRecording = wanted;
    } catch (e) {
      replace(recError, errorNodes(t, e));
    } finally {
      recInput.disabled = false;
      recInput.checked = !!state.hostRecording;
    }
  });
  // Whoever records, it is said for as long as it lasts, here and in the collapsed bar.
  const recMarks = h("div", { id: "rec-marks", role: "status" });
  const recBar = h("div", { id: "bar-rec", class: "bar-more", role: "status" });
  const renderRec = () => {
    recInput.checked = !!state.hostRecording;
    const marks = [];
    if (state.viewerRecording) marks.push(h("p", { id: "rec-viewer", class: "mic-on" }, t("dr.recorded_viewer")));
    if (state.hostRecording) marks.push(h("p", { id: "rec-host", class: "mic-on" }, t("dr.recorded_host")));
    replace(recMarks, ...marks);
    recBar.hidden = marks.length === 0;
    replace(recBar, marks.length ? h("span", { class: "mic-on" }, t("dr.recorded")) : null);
  };
  const recCard = h("section", { class: "card", "aria-labelledby": "rec-title" }, h("h2", { id: "rec-title" }, t("dr.recording")),
    recMarks, h("label", { class: "switch", for: "host-record" }, recInput, h("span", {}, t("dr.record_here"))), recError);

  const screen = screenCards({ t, invoke, session, state });
  const media = mediaCard({ t, invoke, session, state, relay });

  // Footer.
  const footerError = h("div", { id: "footer-error", class: "field-error", role: "alert" });
  // The end asked for here: the host's "closed" that follows is then known to be this person's.
  const endHere = (call) => {
    state.endedHere = true;
    return call();
  };
  const action = (id, key, call, cls) => {
    const btn = h("button", { id, type: "button", class: cls }, t(key));
    const run = busyControl(btn);
    btn.addEventListener("click", async () => {
      replace(footerError);
      const r = await run(call);
      if ("error" in r) replace(footerError, errorNodes(t, r.error));
    });
    return btn;
  };

  // A scam report ends the session and blocks the caller's device at once: it is said before, and the end of the
  // session then says what was done.
  const reportScam = async () => {
    const ok = await dialog((close) => [
      h("h2", {}, t("dr.report_title")),
      h("p", {}, t("dr.report_text", { name })),
      h("div", { class: "actions" },
        h("button", { id: "report-cancel", type: "button", on: { click: () => close(false) } }, t("common.cancel")),
        h("button", { id: "report-yes", type: "button", class: "danger", on: { click: () => close(true) } }, t("dr.report_yes"))),
    ], { label: t("dr.report_title") });
    if (!ok) return { skipped: true };
    state.scam = { pending: true };
    try {
      return await invoke("report_scam", { session });
    } catch (e) {
      state.scam = null;
      throw e;
    }
  };

  const duration = h("span", { id: "duration", class: "muted" });
  const heading = h("h1", { id: "drawer-title", tabindex: "-1" }, name);
  const drawer = h("section", { class: "drawer", "aria-labelledby": "drawer-title" },
    h("header", { class: "drawer-head" }, h("div", {}, heading, duration),
      h("button", { id: "collapse", type: "button", class: "icon", "aria-label": t("dr.collapse"), title: t("dr.collapse"),
        on: { click: collapse } }, icon(COLLAPSE_ICON))),
    // The questions come first: nothing the other side can add or take away sits above them.
    h("section", { class: "card", "aria-labelledby": "q-title" }, h("h2", { id: "q-title" }, t("dr.questions")), questions),
    notices,
    media.card,
    // The chat comes next, in sight without scrolling; the permissions, set once, below it.
    h("section", { class: "card chat" }, h("h2", {}, t("dr.chat")), chatLog,
      h("div", { class: "chat-row" }, chatInput, sendBtn), chatError),
    h("section", { class: "card" }, h("h2", {}, t("dr.perms")), permList, permErrors),
    h("section", { class: "card", "aria-labelledby": "tr-title" }, h("h2", { id: "tr-title" }, t("dr.transfers")), transfers),
    ...screen.cards,
    recCard,
    h("footer", { class: "drawer-foot" },
      action("report-scam", "dr.report", reportScam, "danger"),
      action("end-revoke", "dr.end_revoke", () => endHere(() => invoke("end_and_revoke", { session })), "danger"),
      action("end", "dr.end", () => endHere(() => invoke("end", { session })), "primary")),
    footerError);

  // The collapsed bar.
  const barDuration = h("span", { id: "bar-duration", class: "muted" });
  const chatDot = h("span", { id: "chat-dot", class: "chat-dot", role: "img", "aria-label": t("dr.new_chat"), title: t("dr.new_chat") });
  const bar = h("section", { class: "bar" },
    h("div", { class: "bar-row" },
      h("strong", { class: "bar-name" }, name), barDuration, chatDot,
      action("bar-end", "dr.end", () => endHere(() => invoke("end", { session })), "danger"),
      h("button", { id: "expand", type: "button", class: "icon", "aria-label": t("dr.expand"), title: t("dr.expand"),
        on: { click: expand } }, icon(EXPAND_ICON))),
    media.micBar, recBar);

  const tick = () => {
    const d = elapsed();
    replace(duration, t("dr.duration", { time: d }));
    replace(barDuration, d);
  };
  const refresh = () => {
    syncPerm();
    renderChat();
    renderTransfers();
    renderQuestions();
    renderNotices();
    screen.refresh();
    media.render();
    renderRec();
    chatDot.hidden = !state.unread;
    tick();
  };
  const renderSteered = () => {
    renderQuestions();
    renderNotices();
  };
  refresh();
  return { drawer, bar, refresh, tick, heading, renderChat, renderTransfers, renderQuestions, renderNotices, syncPerm,
    screen, renderMedia: media.render, renderSteered, renderRecording: () => (renderNotices(), renderRec()) };
}
