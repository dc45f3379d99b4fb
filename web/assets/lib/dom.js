// DOM building without markup: every string becomes a text node, attributes are set one by one and handlers
// are attached as listeners, so text that came from elsewhere is never read as HTML.

const SVG_NS = "http://www.w3.org/2000/svg";

function append(el, child) {
  if (child === null || child === undefined || child === false) return;
  if (Array.isArray(child)) {
    for (const c of child) append(el, c);
  } else if (typeof child === "string" || typeof child === "number") {
    el.appendChild(document.createTextNode(String(child)));
  } else {
    el.appendChild(child);
  }
}

function setAttrs(el, attrs) {
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name === "on") {
      for (const [type, handler] of Object.entries(value)) el.addEventListener(type, handler);
    } else if (name === "class") {
      el.setAttribute("class", Array.isArray(value) ? value.filter(Boolean).join(" ") : value);
    } else if (name === "dataset") {
      Object.assign(el.dataset, value);
    } else if (name === "value" || name === "checked" || name === "disabled" || name === "selected") {
      el[name] = value;
    } else if (name === "ref") {
      value(el);
    } else if (/^on/i.test(name)) {
      throw new Error("handlers go through attrs.on: " + name);
    } else {
      el.setAttribute(name, value === true ? "" : String(value));
    }
  }
}

// h("button", {class: "primary", on: {click: save}}, "Save").
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  setAttrs(el, attrs);
  append(el, children);
  return el;
}

// An inline SVG icon from path data.
export function icon(d, size = 16) {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("width", String(size));
  svg.setAttribute("height", String(size));
  svg.setAttribute("aria-hidden", "true");
  const path = document.createElementNS(SVG_NS, "path");
  path.setAttribute("d", d);
  svg.appendChild(path);
  return svg;
}

export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

export function replace(el, ...children) {
  clear(el);
  append(el, children);
  return el;
}

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), ' +
  'a[href], [tabindex]:not([tabindex="-1"])';

export function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((e) => !e.closest("[hidden]"));
}

// Focuses the first field of a screen, else its heading (made focusable for that).
export function focusFirst(root) {
  const field = root.querySelector("input:not([disabled]), select:not([disabled]), textarea:not([disabled])");
  if (field) {
    field.focus();
    return field;
  }
  const heading = root.querySelector("h1, h2, h3");
  if (heading) {
    if (!heading.hasAttribute("tabindex")) heading.setAttribute("tabindex", "-1");
    heading.focus();
    return heading;
  }
  return null;
}

// A modal dialog: focus stays inside, Escape closes it, and on close the focus goes back to where it was.
// `build(close)` returns the dialog's content; `close(value)` settles the returned promise. `returnTo` names
// the element that gets the focus back when it is not the one focused now.
export function dialog(build, { label, onCancel, returnTo } = {}) {
  const opener = returnTo || document.activeElement;
  return new Promise((resolve) => {
    let done = false;
    const box = h("div", { class: "dialog", role: "dialog", "aria-modal": "true", "aria-label": label });
    const backdrop = h("div", { class: "backdrop" }, box);
    const close = (value) => {
      if (done) return;
      done = true;
      backdrop.remove();
      if (opener && typeof opener.focus === "function" && opener.isConnected) opener.focus();
      resolve(value);
    };
    box.addEventListener("keydown", (e) => {
      if (e.key === "Escape") {
        e.preventDefault();
        if (onCancel) onCancel();
        close(undefined);
      } else if (e.key === "Tab") {
        const list = focusables(box);
        if (list.length === 0) return;
        const first = list[0];
        const last = list[list.length - 1];
        if (e.shiftKey && document.activeElement === first) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && document.activeElement === last) {
          e.preventDefault();
          first.focus();
        }
      }
    });
    append(box, build(close));
    document.body.appendChild(backdrop);
    const list = focusables(box);
    if (list.length) list[0].focus();
    else focusFirst(box);
  });
}
