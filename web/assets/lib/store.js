// A small observable state: `set` merges a patch, subscribers run after every change with the new state.

export function store(initial) {
  let state = { ...initial };
  const subs = new Set();
  return {
    get: () => state,
    set(patch) {
      state = { ...state, ...(typeof patch === "function" ? patch(state) : patch) };
      for (const fn of [...subs]) fn(state);
    },
    subscribe(fn) {
      subs.add(fn);
      return () => subs.delete(fn);
    },
  };
}

export function subscribe(s, fn) {
  const off = s.subscribe(fn);
  fn(s.get());
  return off;
}

// A read-only value computed from a store; its subscribers run only when the value changes.
export function derive(s, fn) {
  let value = fn(s.get());
  const subs = new Set();
  s.subscribe((state) => {
    const next = fn(state);
    if (Object.is(next, value)) return;
    value = next;
    for (const f of [...subs]) f(value);
  });
  return {
    get: () => value,
    subscribe(f) {
      subs.add(f);
      return () => subs.delete(f);
    },
  };
}
