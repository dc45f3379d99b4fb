// The file name proposed for a screenshot of the remote screen: the computer and the local time of the shot.
export function shotName(target, now = new Date()) {
  return `${stampName(target, now)}.png`;
}

// "Pontra-", the computer, then the local date and time: the base of the names of screenshots and recordings.
export function stampName(target, now = new Date()) {
  const two = (n) => String(n).padStart(2, "0");
  const day = `${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}`;
  const time = `${two(now.getHours())}${two(now.getMinutes())}${two(now.getSeconds())}`;
  const who = String(target ?? "").replace(/[^A-Za-z0-9._-]/g, "").replace(/^\.+/, "").slice(0, 40);
  return `Pontra-${who ? who + "-" : ""}${day}-${time}`;
}
