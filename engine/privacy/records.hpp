#pragma once

// The host's privacy choices and the masking state a display publishes: plain records shared by the privacy guard
// and the platform that hands them in and out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pontra::privacy {

// The host's privacy choices for the privacy guard.
struct PrivacySettings {
  struct SignedList {
    std::string payload;
    std::string signature;
    std::string key;
    bool operator==(const SignedList&) const = default;
  };
  std::vector<std::uint64_t> manual_ids;    // windows masked by hand
  std::vector<std::string> revealed_sites;  // banking sites shown at the computer's request
  std::optional<SignedList> finance_update;
  bool mask_active = true;
  bool finance_active = false;

  bool operator==(const PrivacySettings&) const = default;
};

// The masking state of one display as the privacy guard last published it.
struct PrivacyView {
  struct Rect {
    double x = 0, y = 0, w = 0, h = 0;  // fractions of the display
    bool operator==(const Rect&) const = default;
  };
  std::vector<Rect> rects;
  std::vector<std::uint8_t> manual;  // one flag per rectangle
  std::vector<std::uint64_t> content_ids;
  std::vector<std::uint64_t> window_ids;
  std::vector<std::string> sightings;  // labels newer than the counter asked for, oldest first
  std::vector<std::string> visible_labels;
  std::vector<std::uint8_t> finance;  // one flag per rectangle
  std::uint64_t last_sequence = 0;
  bool finance_on_top = false;
  bool finance_masked = false;

  bool operator==(const PrivacyView&) const = default;
};

}  // namespace pontra::privacy
