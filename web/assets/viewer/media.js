// The host's sound, the viewer's voice, the host's camera, the wallpaper choice and the host's notices while a
// session is live: what the page asked, what the host answered, and the camera pictures waiting to be shown.
// No DOM: the camera box acknowledges each picture through `shown(seq)` once it loaded or failed to load.

export const WALLPAPER_CHOICES = ["auto", "hidden", "shown"];
export const VOLUME_KEY = "viewer.volume";

export function initialMedia(volume = 100) {
  return {
    features: [],
    audio: { wanted: false, on: false, reason: null },
    volume,
    // capture: "no_mic" after the technician's own microphone could not be recorded, else null.
    voice: { talk: false, mic: false, speaker: null, micState: null, why: null, capture: null },
    camera: { wanted: false, state: null, reason: null, frame: null, x: null, y: null },
    wallpaper: { choice: "auto", hidden: null, auto: null },
    hostRecording: false,
    hidden: [],
  };
}

// The wallpaper message for a choice: "auto" leaves it to the host.
export function wallpaperMsg(choice) {
  if (choice === "hidden") return { t: "wallpaper", hide: true };
  if (choice === "shown") return { t: "wallpaper", hide: false };
  return { t: "wallpaper" };
}

// `setTalk(on)` starts or stops recording the technician's microphone onto the connection (a promise that fails
// when it cannot be recorded).
export function mediaController({ sendControl, changed, volume = 100, setVolume = () => {}, setTalk = async () => {} }) {
  let s = initialMedia(volume);
  let talkAsked = 0; // the latest talk switch: only its failure counts
  const set = (patch) => {
    s = { ...s, ...patch };
    changed();
  };
  const has = (f) => s.features.includes(f);
  // Records the microphone natively while talking; one that cannot be recorded ends the talking it was for.
  const switchTalk = (on) => {
    const asked = ++talkAsked;
    Promise.resolve()
      .then(() => setTalk(on))
      .catch(() => {
        if (!on || asked !== talkAsked || !s.voice.talk) return;
        sendControl({ t: "voice", talk: false });
        set({ voice: { ...s.voice, talk: false, capture: "no_mic" } });
      });
  };

  return {
    get state() {
      return s;
    },
    caps(msg) {
      set({ features: msg.features });
    },
    // A read host message of this module's kinds; true when it was one.
    control(m) {
      switch (m.t) {
        case "audio_state":
          set({ audio: { ...s.audio, on: m.on, reason: m.reason } });
          return true;
        case "voice_state": {
          // The computer cannot play the voice: nothing is recorded for it until the technician asks again.
          const unheard = m.speaker === "no_device" && s.voice.talk;
          if (unheard) switchTalk(false);
          set({ voice: { ...s.voice, talk: unheard ? false : s.voice.talk, speaker: m.speaker, micState: m.mic, why: m.why } });
          return true;
        }
        case "camera_state": {
          const open = m.state === "on" || m.state === "awaiting_host";
          set({ camera: { ...s.camera, wanted: open && s.camera.wanted, state: m.state, reason: m.reason,
            frame: m.state === "on" ? s.camera.frame : null } });
          return true;
        }
        case "camera_frame":
          // Shown only while the camera view is open; the box acknowledges it once drawn.
          if (!s.camera.wanted) return true;
          set({ camera: { ...s.camera, frame: { seq: m.seq, jpeg: m.jpeg } } });
          return true;
        case "wallpaper":
          set({ wallpaper: { ...s.wallpaper, hidden: m.hidden, auto: m.auto } });
          return true;
        case "host_recording":
          set({ hostRecording: m.on });
          return true;
        case "hidden_windows":
          set({ hidden: m.items });
          return true;
        default:
          return false;
      }
    },
    audio(on = !s.audio.wanted) {
      if (!has("audio")) return;
      sendControl({ t: "audio", on });
      set({ audio: { ...s.audio, wanted: on } });
    },
    volume(v) {
      const n = Math.max(0, Math.min(100, Math.round(Number(v) || 0)));
      setVolume(n);
      set({ volume: n });
    },
    talk(on = !s.voice.talk) {
      if (!has("voice")) return;
      sendControl({ t: "voice", talk: on });
      set({ voice: { ...s.voice, talk: on, capture: null } });
      switchTalk(on);
    },
    mic(on = !s.voice.mic) {
      if (!has("voice")) return;
      sendControl({ t: "voice_mic", on });
      set({ voice: { ...s.voice, mic: on } });
    },
    camera(on = !s.camera.wanted) {
      if (!has("camera")) return;
      sendControl({ t: "camera", on });
      set({ camera: { ...s.camera, wanted: on, frame: on ? s.camera.frame : null, state: on ? s.camera.state : null } });
    },
    // The camera box drew (or failed to draw) picture `seq`.
    shown(seq) {
      if (s.camera.wanted) sendControl({ t: "camera_ack", seq });
    },
    moveCamera(x, y) {
      set({ camera: { ...s.camera, x, y } });
    },
    wallpaper(choice) {
      if (!WALLPAPER_CHOICES.includes(choice)) return;
      sendControl(wallpaperMsg(choice));
      set({ wallpaper: { ...s.wallpaper, choice } });
    },
    // The session ended or the link is being rebuilt: nothing the host said still holds.
    lost() {
      ++talkAsked;
      s = { ...initialMedia(s.volume) };
      changed();
    },
  };
}

// The texts for the states the host reports: keys under "viewer.media.".
export function audioText(a) {
  if (a.on) return "audio_on";
  if (a.reason) return `audio_${a.reason}`;
  return a.wanted ? "audio_waiting" : null;
}
export function voiceTexts(v) {
  const out = [];
  if (v.capture) out.push(`talk_${v.capture}`);
  // The computer playing the voice says nothing while no voice is sent.
  if (v.speaker && v.speaker !== "off" && !(v.speaker === "on" && !v.talk)) out.push(`speaker_${v.speaker}`);
  if (v.micState && v.micState !== "off") out.push(v.why ? `mic_${v.why}` : `mic_${v.micState}`);
  return out;
}
export function cameraText(c) {
  if (!c.state) return c.wanted ? "camera_asking" : null;
  if (c.state === "failed" && c.reason === "unsupported") return "camera_none";
  return `camera_${c.state}`;
}
