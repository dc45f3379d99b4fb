// The pages' way to native code: `invoke` calls a native command by name with an object of arguments,
// `invokeRaw` sends bytes with their values in headers, and `listen` receives the events native code sends to
// this window. Calls travel as JSON text through a relay that the program injects into a script world of its
// own; answers come back the same way.

const pending = new Map();
let nextId = 1;

window.addEventListener("message", (event) => {
  if (event.source !== window || !event.data || typeof event.data.__pontraReply !== "number") return;
  const call = pending.get(event.data.__pontraReply);
  if (!call) return;
  pending.delete(event.data.__pontraReply);
  let answer;
  try {
    answer = JSON.parse(event.data.text);
  } catch {
    call.reject("err.unknown");
    return;
  }
  if (!answer.ok) call.reject(answer.error);
  else if (typeof answer.bytes === "string") call.resolve(fromBase64(answer.bytes));
  else call.resolve(answer.value);
});

function send(message) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    window.postMessage({ __pontraCall: id, text: JSON.stringify(message) }, "*");
  });
}

// Standard Base64 without padding, in slices so large bodies do not overflow the argument list.
function toBase64(bytes) {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary).replace(/=+$/, "");
}

// A binary answer as an ArrayBuffer.
function fromBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes.buffer;
}

export function invoke(cmd, args = {}) {
  return send({ cmd, args });
}

export function invokeRaw(cmd, body, headers = {}) {
  const bytes = body instanceof Uint8Array ? body : new Uint8Array(body);
  return send({ cmd, headers, body: toBase64(bytes) });
}

const listeners = new Map();

export function listen(name, handler) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(handler);
  return () => listeners.get(name)?.delete(handler);
}

// Native code calls this with the event name and its payload as JSON text.
Object.defineProperty(window, "__pontraEvent", {
  value: (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    let value = null;
    try {
      value = JSON.parse(payload);
    } catch {
      return;
    }
    for (const handler of [...set]) {
      try {
        handler({ event: name, payload: value });
      } catch (e) {
        console.error(e);
      }
    }
  },
  writable: false,
  configurable: false,
});
