#pragma once

// The notification-area icon: a StatusNotifierItem published through the indicator library, which is loaded
// when the first tray is made (the program runs without it), with a menu of text items and separators. The
// desktop's tray shows no tooltip or click for such an item: the tooltip text becomes the item's title and the
// menu serves for the click. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/result.hpp"

namespace pontra::ui {

// One menu line; an empty id is a separator.
struct TrayEntry {
  std::string id;
  std::string text;
  bool enabled = true;
};

class Tray {
 public:
  // Fails when the indicator library or one of its entry points is missing, or when no StatusNotifierWatcher
  // owns its name on the session bus. `png` is the icon image; `on_item` gets the id of an activated item.
  static Result<std::unique_ptr<Tray>> create(std::string_view id, std::span<const std::uint8_t> png,
                                              std::string_view tooltip, std::function<void(std::string_view)> on_item);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Replaces the whole menu.
  Result<void> set_menu(const std::vector<TrayEntry>& entries);
  void set_tooltip(std::string_view text);
  const std::string& tooltip() const noexcept { return tooltip_; }

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string tooltip_;
};

}  // namespace pontra::ui
