// Links of the program's scheme that reached this computer: the shell parks each value and announces it; the page
// takes it once, shows what it leads to and asks before anything acts on it (any web page can open such a link).

// How each kind is taken (over the page's `invoke`), and the event that announces it.
export const LINK_KINDS = [
  { kind: "help", take: (invoke) => invoke("take_pending_help"), event: "help-open" },
  { kind: "login", take: (invoke) => invoke("take_pending_login"), event: "login-open" },
  { kind: "invite", take: (invoke) => invoke("take_pending_invite"), event: "invite-open" },
];

// A help code of eight characters reads in two groups: ABCD-1234.
export function formatHelpCode(code) {
  return code.length === 8 ? `${code.slice(0, 4)}-${code.slice(4)}` : code;
}

// The banner's texts for a taken link. A login token is a credential: it is never shown.
export function describeLink(link) {
  if (!link || typeof link.value !== "string" || link.value === "") return null;
  switch (link.kind) {
    case "help":
      return { title: "link.help_title", text: "link.help_text", params: { code: formatHelpCode(link.value) } };
    case "login":
      return { title: "link.login_title", text: "link.login_text", params: {} };
    case "invite":
      return { title: "link.invite_title", text: "link.invite_text", params: { code: link.value } };
    default:
      return null;
  }
}
