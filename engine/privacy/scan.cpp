#include "engine/privacy/scan.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "engine/log/log.hpp"
#include "engine/privacy/classify.hpp"

namespace pontra::privacy {
namespace {

constexpr double kMergeSlack = 0.5;

Rect window_rect(const WindowInfo& w) { return {w.x, w.y, w.w, w.h}; }

// For screen rectangles and frame masks alike.
template <class R>
bool rect_contains(const R& outer, const R& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w &&
         inner.y + inner.h <= outer.y + outer.h;
}

bool overlaps(const Rect& a, const Rect& b) {
  const double w = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
  const double h = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
  return w > 0 && h > 0;
}

Rect bounding(const Rect& a, const Rect& b) {
  const double left = std::min(a.x, b.x), top = std::min(a.y, b.y);
  const double right = std::max(a.x + a.w, b.x + b.w), bottom = std::max(a.y + a.h, b.y + b.h);
  return {left, top, right - left, bottom - top};
}

bool mergeable(const Rect& a, const Rect& b) {
  const bool columns = std::abs(a.x - b.x) <= kMergeSlack && std::abs(a.w - b.w) <= kMergeSlack &&
                       a.y <= b.y + b.h + kMergeSlack && b.y <= a.y + a.h + kMergeSlack;
  const bool rows = std::abs(a.y - b.y) <= kMergeSlack && std::abs(a.h - b.h) <= kMergeSlack &&
                    a.x <= b.x + b.w + kMergeSlack && b.x <= a.x + a.w + kMergeSlack;
  return columns || rows;
}

void merge_pieces(std::vector<Rect>& pieces) {
  bool merged = true;
  while (merged) {
    merged = false;
    for (std::size_t i = 0; i < pieces.size() && !merged; ++i) {
      for (std::size_t j = i + 1; j < pieces.size(); ++j) {
        if (!mergeable(pieces[i], pieces[j])) continue;
        pieces[i] = bounding(pieces[i], pieces[j]);
        pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(j));
        merged = true;
        break;
      }
    }
  }
}

// The trail's bounding box widened by the largest step between consecutive points on each axis.
Rect trail_box(const std::vector<MaskScanState::TrailPoint>& trail) {
  Rect box = trail.front().rect;
  double pad_x = 0, pad_y = 0;
  for (std::size_t i = 1; i < trail.size(); ++i) {
    const Rect& a = trail[i - 1].rect;
    const Rect& b = trail[i].rect;
    box = bounding(box, b);
    pad_x = std::max({pad_x, std::abs(b.x - a.x), std::abs((b.x + b.w) - (a.x + a.w))});
    pad_y = std::max({pad_y, std::abs(b.y - a.y), std::abs((b.y + b.h) - (a.y + a.h))});
  }
  return {box.x - pad_x, box.y - pad_y, box.w + 2 * pad_x, box.h + 2 * pad_y};
}

bool site_revealed(const PrivacySettings& settings, std::string_view site) {
  return std::find(settings.revealed_sites.begin(), settings.revealed_sites.end(), site) !=
         settings.revealed_sites.end();
}

bool listed(const std::vector<std::uint64_t>& ids, std::uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::optional<std::string_view> raw_label(const WindowInfo& w) {
  if (auto label = classify_sensitive_window(w.app, w.app_extra, w.title)) return label;
  if (w.label) return std::string_view(*w.label);
  return std::nullopt;
}

// The label when its switch is on.
std::optional<std::string_view> kept_label(std::optional<std::string_view> label, const PrivacySettings& settings) {
  if (!label) return std::nullopt;
  if (*label == kOwnSettingsLabel) return settings.finance_active ? label : std::nullopt;
  if (auto site = finance_label_site(*label)) {
    return settings.finance_active && !site_revealed(settings, *site) ? label : std::nullopt;
  }
  return settings.mask_active ? label : std::nullopt;
}

bool manual_mask(const std::vector<WindowInfo>& windows, std::size_t i, const PrivacySettings& settings) {
  const WindowInfo& w = windows[i];
  if (listed(settings.manual_ids, w.id)) return true;
  if (w.pid == 0) return false;
  const Rect own = window_rect(w);
  for (std::size_t j = i + 1; j < windows.size(); ++j) {
    const WindowInfo& below = windows[j];
    if (below.pid == w.pid && listed(settings.manual_ids, below.id) && rect_contains(window_rect(below), own))
      return true;
  }
  return false;
}

void append_with_id(std::vector<std::pair<FrameRect, std::uint64_t>>& out, const std::vector<FrameRect>& rects,
                    std::uint64_t id) {
  for (const auto& r : rects) out.emplace_back(r, id);
}

}  // namespace

bool is_stable_occluder(const MaskScanState& scan, const WindowInfo& candidate, const WindowInfo& masked) {
  if (!candidate.candidate || candidate.translucent || candidate.no_mask) return false;
  const auto prev = scan.previous_windows.find(candidate.id);
  const auto mine = scan.previous_windows.find(masked.id);
  if (prev == scan.previous_windows.end() || mine == scan.previous_windows.end()) return false;
  return prev->second.rect == window_rect(candidate) && prev->second.position < mine->second.position;
}

std::vector<Rect> occluders_above(const MaskScanState& scan, const std::vector<WindowInfo>& windows,
                                  std::size_t index) {
  std::vector<Rect> out;
  if (!scan.previous_windows.contains(windows[index].id)) return out;
  for (std::size_t j = 0; j < index; ++j) {
    if (is_stable_occluder(scan, windows[j], windows[index])) out.push_back(window_rect(windows[j]));
  }
  return out;
}

std::vector<FrameRect> sensitive_windows_scan(MaskScanState& scan, const std::vector<WindowInfo>& windows,
                                              const std::vector<FieldRect>& fields, const PrivacySettings& settings,
                                              const Rect& display, std::uint64_t width, std::uint64_t height,
                                              Instant now, PrivacyState& state) {
  scan.manual_masks.clear();
  scan.content_masks.clear();
  scan.window_masks.clear();
  scan.finance_masks.clear();
  scan.finance_masked = false;
  scan.finance_on_top = false;

  const auto convert = [&](const std::vector<Rect>& rects) {
    return rects_to_frame_units(rects, display, width, height);
  };
  std::vector<Rect> frame_masks;
  std::unordered_map<std::uint64_t, MaskScanState::History> history;
  std::unordered_set<std::string> labels;
  const bool guarding = settings.mask_active || settings.finance_active;

  for (std::size_t i = 0; i < windows.size(); ++i) {
    const WindowInfo& w = windows[i];
    const auto label = kept_label(raw_label(w), settings);
    const bool manual = manual_mask(windows, i, settings);
    const bool flag = guarding && w.marker;
    if (!label && !manual && !flag) continue;

    const Rect rect = window_rect(w);
    Rect chosen = rect;
    bool content_used = false;
    if (!manual) {
      const bool by_content =
          w.alt_rect && (!label || *label == kBrowserPasswordsLabel ||
                         (label->starts_with(kFinancePrefix) && is_browser_app(w.app, w.app_extra)));
      if (by_content) {
        chosen = {w.alt_rect->x, w.alt_rect->y, w.alt_rect->w, w.alt_rect->h};
        content_used = true;
      }
      if (chosen.w < kMinMaskSize || chosen.h < kMinMaskSize) continue;
    }

    const auto old = scan.history.find(w.id);
    const bool known = old != scan.history.end();
    const Instant since = known && old->second.rect == chosen ? old->second.since : now;
    const bool moving = now < since || now - since < kMovingFor || flag;

    auto& trail = scan.trails[w.id];
    std::erase_if(trail, [&](const MaskScanState::TrailPoint& p) { return now > p.time && now - p.time > kTrailLifetime; });
    if (known && !(old->second.rect == chosen) && (trail.empty() || !(trail.back().rect == old->second.rect)))
      trail.push_back({now, old->second.rect});
    if (trail.empty() || !(trail.back().rect == chosen)) trail.push_back({now, chosen});

    const Rect mask = moving ? trail_box(trail) : chosen;
    const auto occluders = occluders_above(scan, windows, i);
    std::vector<Rect> pieces = visible_pieces(mask, occluders);
    merge_pieces(pieces);

    const std::vector<FrameRect> converted = convert(pieces);
    append_with_id(scan.window_masks, converted, w.id);
    if (manual && !flag && !label) scan.manual_masks.insert(scan.manual_masks.end(), converted.begin(), converted.end());
    if (content_used && label) append_with_id(scan.content_masks, converted, w.id);
    if (label && label->starts_with(kFinancePrefix)) {
      scan.finance_masks.insert(scan.finance_masks.end(), converted.begin(), converted.end());
      if (!pieces.empty()) scan.finance_masked = true;
    }
    frame_masks.insert(frame_masks.end(), pieces.begin(), pieces.end());

    if (label && !pieces.empty() && w.w >= kMinSightingSize && w.h >= kMinSightingSize && !w.no_mask &&
        *label != kOwnSettingsLabel && overlaps(rect, display))
      labels.emplace(*label);
    history[w.id] = {since, chosen, now};
  }

  for (const auto& [id, entry] : scan.history) {
    if (history.contains(id)) continue;
    if (!(now < entry.last_seen || now - entry.last_seen < kLinger)) continue;
    frame_masks.push_back(entry.rect);
    append_with_id(scan.window_masks, convert({entry.rect}), id);
    history.emplace(id, entry);
  }

  std::vector<Rect> field_masks;
  if (settings.mask_active) {
    for (const FieldRect& f : fields) {
      const Rect field{f.x, f.y, f.w, f.h};
      if (f.window == 0) {
        field_masks.push_back(field);
        continue;
      }
      const auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowInfo& w) { return w.id == f.window; });
      if (it == windows.end()) continue;
      const Rect wr = window_rect(*it);
      const double left = std::max(field.x, wr.x), top = std::max(field.y, wr.y);
      const double right = std::min(field.x + field.w, wr.x + wr.w), bottom = std::min(field.y + field.h, wr.y + wr.h);
      if (!(right - left > 0) || !(bottom - top > 0)) continue;
      const auto index = static_cast<std::size_t>(it - windows.begin());
      const auto occluders = occluders_above(scan, windows, index);
      for (const Rect& p : visible_pieces({left, top, right - left, bottom - top}, occluders)) field_masks.push_back(p);
    }
  }

  for (const auto& label : labels) {
    if (scan.visible_labels.contains(label)) continue;
    state.record_sighting(label, now);
    log::info(kPrivacyLog, "prywatnosc: widoczne wrazliwe okno: {}", label);
  }

  scan.visible_labels = std::move(labels);
  std::erase_if(scan.trails, [&](const auto& entry) { return !history.contains(entry.first); });
  scan.previous_windows.clear();
  for (std::size_t i = 0; i < windows.size(); ++i) scan.previous_windows[windows[i].id] = {window_rect(windows[i]), i};
  scan.history = std::move(history);

  for (const WindowInfo& w : windows) {
    if (!w.candidate || w.no_mask || w.w < kMinSightingSize || w.h < kMinSightingSize || !overlaps(window_rect(w), display))
      continue;
    const auto label = raw_label(w);
    if (label) {
      if (auto site = finance_label_site(*label)) scan.finance_on_top = settings.finance_active && !site_revealed(settings, *site);
    }
    break;
  }

  std::vector<FrameRect> result = convert(frame_masks);
  for (const FrameRect& f : convert(field_masks)) {
    bool covered = false;
    for (std::size_t k = 0; k < result.size() && !covered; ++k) covered = rect_contains(result[k], f);
    if (!covered) result.push_back(f);
  }
  return result;
}

}  // namespace pontra::privacy
