// Whether viewer windows save pictures of their targets' screens: on unless turned off in the main window's
// settings, kept in the storage both pages share.
export const THUMBS_KEY = "krv.thumbs";

export function thumbsOn(storage) {
  try {
    return storage?.getItem(THUMBS_KEY) !== "off";
  } catch {
    return true;
  }
}
