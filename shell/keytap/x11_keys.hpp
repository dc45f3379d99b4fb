#pragma once

// Global key combinations on the toolkit's X display: a passive grab of the physical key on the root window with
// the wanted modifiers, once for every combination of the lock modifiers (Caps Lock, Num Lock), so a lock that is
// on does not hide the press. Presses and releases reach the handler on the main thread. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/util/result.hpp"

namespace pontra::keytap {

enum class KeyState { pressed, released };

class X11Keys {
 public:
  // `handler` gets the index of the registered combination and the key's state.
  using Handler = std::function<void(std::size_t index, KeyState state)>;

  // Fails when the toolkit's display is not an X11 display.
  static Result<std::unique_ptr<X11Keys>> create(Handler handler);
  ~X11Keys();
  X11Keys(const X11Keys&) = delete;
  X11Keys& operator=(const X11Keys&) = delete;

  // Grabs the key of `keysym` with Control, Alt and, when `shift`, Shift; its index is the number of combinations
  // registered before. A combination another client holds fails with the X server's error text and takes no
  // index.
  Result<std::size_t> add(unsigned long keysym, bool shift);

  struct Impl;

 private:
  explicit X11Keys(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pontra::keytap
