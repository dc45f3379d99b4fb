// The technician's voice and this computer's camera in the session drawer: while the technician speaks the
// drawer says so and offers the volume; while the technician hears this computer's microphone it offers to mute
// it; while the camera is on this window takes the pictures and relays them, and offers to stop.
import { h, replace } from "../lib/dom.js";
import { errorText } from "../lib/errors.js";

export const CAMERA_INTERVAL_MS = 200;
export const CAMERA_JPEG_MAX = 47104;
const CAMERA_W = 640;
const CAMERA_H = 480;

// The size a picture of w × h is sent at: fitted within 640 × 480, never enlarged.
export function cameraSize(w, h) {
  if (!(w > 0 && h > 0)) return { w: CAMERA_W, h: CAMERA_H };
  const s = Math.min(1, CAMERA_W / w, CAMERA_H / h);
  return { w: Math.max(1, Math.round(w * s)), h: Math.max(1, Math.round(h * s)) };
}

// The JPEG quality for the next picture after one of `bytes`: down by 0.1 (to 0.3) after one too large to send,
// up by 0.05 (to 0.8) after one under 60 % of the limit, in hundredths.
export function nextQuality(q, bytes) {
  const r = (x) => Math.round(x * 100) / 100;
  if (bytes > CAMERA_JPEG_MAX) return r(Math.max(0.3, q - 0.1));
  if (bytes < CAMERA_JPEG_MAX * 0.6) return r(Math.min(0.8, q + 0.05));
  return q;
}

// The bytes of a Base64 text without its padding.
const base64Bytes = (b64) => Math.floor((b64.length * 3) / 4) - (b64.endsWith("==") ? 2 : b64.endsWith("=") ? 1 : 0);

// The camera relay of one session. `media` opens the camera (navigator.mediaDevices); `timers` set and clear the
// picture interval.
export function cameraRelay({ invoke, session, media, timers = { set: setInterval, clear: clearInterval }, onChange }) {
  let stream = null;
  let timer = null;
  let video = null;
  let canvas = null;
  let state = "off"; // off, starting, on
  let error = null;
  let quality = 0.6;
  let busy = false; // a picture is being encoded or sent: the next tick is skipped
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
        stream = await media.getUserMedia({ video: { width: CAMERA_W, height: CAMERA_H, frameRate: 10 }, audio: false });
      } catch (e) {
        state = "off";
        error = "camera.unavailable";
        change();
        await invoke("camera_stop", { session, reason: "no_device" }).catch(() => {});
        return;
      }
      if (state !== "starting") return release();
      video = document.createElement("video");
      video.muted = true;
      video.srcObject = stream;
      await video.play().catch(() => {});
      canvas = document.createElement("canvas");
      quality = 0.6;
      state = "on";
      change();
      timer = timers.set(() => relay.frame(), CAMERA_INTERVAL_MS);
    },
    // One picture to the host, fitted and at the current quality; one too large is not sent. A relay the host
    // no longer wants stops.
    async frame() {
      if (state !== "on" || busy || !video || video.readyState < 2) return;
      busy = true;
      try {
        const size = cameraSize(video.videoWidth, video.videoHeight);
        if (canvas.width !== size.w || canvas.height !== size.h) Object.assign(canvas, { width: size.w, height: size.h });
        canvas.getContext("2d").drawImage(video, 0, 0, size.w, size.h);
        const jpeg = canvas.toDataURL("image/jpeg", quality).split(",")[1] || "";
        const bytes = base64Bytes(jpeg);
        quality = nextQuality(quality, bytes);
        if (!jpeg || bytes > CAMERA_JPEG_MAX) return;
        await invoke("camera_frame", { session, jpeg });
      } catch (e) {
        if (e === "camera_off") relay.ended();
      } finally {
        busy = false;
      }
    },
    get quality() {
      return quality;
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
      const volume = h("input", { id: "voice-volume", type: "range", min: "0", max: "100", step: "5",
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
