// The technician's voice and this computer's camera in the session drawer: while the technician speaks the
// drawer says so and offers the volume; while the technician hears this computer's microphone it offers to mute
// it; while the camera is on this window takes the pictures and relays them, and offers to stop.
import { h, replace } from "../lib/dom.js";
import { errorText } from "../lib/errors.js";

export const CAMERA_INTERVAL_MS = 200;
export const CAMERA_JPEG_MAX = 47104;
const CAMERA_W = 320;
const CAMERA_H = 240;

// A JPEG of the video's current picture that fits the host's limit: the quality steps down until it does.
export function jpegOf(canvas, video, toDataURL = (q) => canvas.toDataURL("image/jpeg", q)) {
  const g = canvas.getContext("2d");
  g.drawImage(video, 0, 0, canvas.width, canvas.height);
  for (const q of [0.7, 0.5, 0.3, 0.15]) {
    const b64 = toDataURL(q).split(",")[1] || "";
    if (b64 && (b64.length * 3) / 4 <= CAMERA_JPEG_MAX) return b64;
  }
  return null;
}

// The camera relay of one session. `media` opens the camera (navigator.mediaDevices); `timers` set and clear the
// picture interval.
export function cameraRelay({ invoke, session, media, timers = { set: setInterval, clear: clearInterval }, onChange }) {
  let stream = null;
  let timer = null;
  let video = null;
  let canvas = null;
  let state = "off"; // off, starting, on
  let error = null;
  const change = () => onChange?.();
  const release = () => {
    if (timer !== null) timers.clear(timer);
    timer = null;
    for (const tr of stream ? stream.getTracks() : []) tr.stop();
    stream = null;
    video = null;
  };
  const relay = {
    get state() {
      return state;
    },
    get error() {
      return error;
    },
    async start() {
      if (state !== "off") return;
      state = "starting";
      error = null;
      change();
      try {
        stream = await media.getUserMedia({ video: { width: CAMERA_W, height: CAMERA_H }, audio: false });
      } catch (e) {
        state = "off";
        error = "camera.unavailable";
        change();
        await invoke("camera_stop", { session, reason: "no_camera" }).catch(() => {});
        return;
      }
      if (state !== "starting") return release();
      video = document.createElement("video");
      video.muted = true;
      video.srcObject = stream;
      await video.play().catch(() => {});
      canvas = document.createElement("canvas");
      canvas.width = CAMERA_W;
      canvas.height = CAMERA_H;
      state = "on";
      change();
      timer = timers.set(() => relay.frame(), CAMERA_INTERVAL_MS);
    },
    // One picture to the host; a relay the host no longer wants stops.
    async frame() {
      if (state !== "on" || !video || video.readyState < 2) return;
      const jpeg = jpegOf(canvas, video);
      if (!jpeg) return;
      try {
        await invoke("camera_frame", { session, jpeg });
      } catch (e) {
        if (e === "camera_off") relay.ended();
      }
    },
    // The person at the computer stops the camera.
    async stop() {
      if (state === "off") return;
      relay.ended();
      await invoke("camera_stop", { session, reason: "host_stopped" }).catch((e) => {
        error = e;
        change();
      });
    },
    // The host switched the camera off (or the session ended).
    ended() {
      release();
      if (state === "off") return;
      state = "off";
      change();
    },
  };
  return relay;
}

// The drawer's card; shown only while there is something to say. `voice` is {speaker, mic} from the host. `micBar`
// is the collapsed bar's row that shows, for as long as the technician hears this computer's microphone, that it
// is on, with its own Mute.
export function mediaCard({ t, invoke, session, state, relay }) {
  const card = h("section", { id: "media-card", class: "card", "aria-labelledby": "media-title" });
  const error = h("div", { id: "media-error", class: "field-error", role: "alert" });
  const showError = (e) => {
    const { text } = errorText(t, e);
    replace(error, h("span", {}, text));
  };
  let volumeTimer = null;
  const muteButton = (id) => {
    const mute = h("button", { id, type: "button" }, t("dr.voice_mute"));
    mute.addEventListener("click", async () => {
      mute.disabled = true;
      try {
        await invoke("voice_mic_off", { session });
      } catch (e) {
        showError(e);
        mute.disabled = false;
      }
    });
    return mute;
  };
  const micBar = h("div", { id: "bar-mic", class: "bar-more", role: "status" });
  const render = () => {
    const v = state.voice || { speaker: false, mic: false };
    const cam = relay.state;
    const rows = [];
    if (v.speaker) {
      const volume = h("input", { id: "voice-volume", type: "range", min: "0", max: "100", step: "1",
        value: String(state.voiceVolume ?? 100), "aria-label": t("dr.voice_volume") });
      volume.addEventListener("input", () => {
        state.voiceVolume = Number(volume.value);
        clearTimeout(volumeTimer);
        volumeTimer = setTimeout(() => {
          invoke("set_voice_volume", { session, volume: state.voiceVolume }).catch(showError);
        }, 150);
      });
      rows.push(h("p", { id: "voice-speaks" }, t("dr.voice_speaks")),
        h("label", { class: "range", for: "voice-volume" }, h("span", {}, t("dr.voice_volume")), volume));
    }
    if (v.mic) rows.push(h("p", { id: "voice-hears", class: "mic-on" }, t("dr.voice_hears")), muteButton("voice-mute"));
    micBar.hidden = !v.mic;
    if (v.mic) replace(micBar, h("span", { class: "mic-on" }, t("dr.mic_on")), muteButton("bar-mic-mute"));
    else replace(micBar);
    if (cam !== "off") {
      const stop = h("button", { id: "camera-stop", type: "button", class: "danger" }, t("dr.camera_stop"));
      stop.addEventListener("click", () => relay.stop());
      rows.push(h("p", { id: "camera-on" }, t(cam === "on" ? "dr.camera_on" : "dr.camera_starting")), stop);
    } else if (relay.error === "camera.unavailable") {
      rows.push(h("p", { id: "camera-none", class: "muted" }, t("dr.camera_none")));
    }
    card.hidden = rows.length === 0;
    replace(card, h("h2", { id: "media-title" }, t("dr.media")), ...rows, error);
  };
  render();
  return { card, render, micBar };
}
