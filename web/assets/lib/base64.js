// Padded standard base64 of bytes, as the native commands take pictures and packages. Built in slices so a large
// file does not overflow the argument list.
export function toBase64(bytes) {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}
