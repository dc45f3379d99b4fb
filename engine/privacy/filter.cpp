#include "engine/privacy/filter.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/capture/x11_monitors.hpp"
#include "engine/log/log.hpp"
#include "engine/privacy/settings.hpp"

namespace pontra::privacy {
namespace {

constexpr auto kDisplayRefresh = std::chrono::milliseconds(500);
constexpr std::uint8_t kBlackLuma = 16;
constexpr std::uint8_t kNeutralChroma = 128;
constexpr std::uint8_t kStripeLight = 84;
constexpr std::uint8_t kStripeDark = 72;

std::uint64_t picture_bytes(std::uint64_t width, std::uint64_t height) { return width * height * 3 / 2; }

double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

Rect refreshed_display(MaskFilter& f, Instant now) {
  std::lock_guard lock(f.display_mu);
  const bool due = now >= f.refreshed && now - f.refreshed >= kDisplayRefresh;
  if (due || !(f.display.w > 0) || !(f.display.h > 0)) {
    f.refreshed = now;
    if (f.display_source) {
      if (auto r = f.display_source(); r && r->w > 0 && r->h > 0) f.display = *r;
    }
  }
  return f.display;
}

// The report of one pass: the masks as fractions of the frame, each annotated from the scan's lists.
DisplayMasks published(const std::vector<FrameRect>& masks, const MaskScanState& scan, std::uint64_t width,
                       std::uint64_t height) {
  DisplayMasks d;
  const auto id_of = [](const std::vector<std::pair<FrameRect, std::uint64_t>>& list, const FrameRect& m) {
    for (const auto& [r, id] : list) {
      if (r == m) return id;
    }
    return std::uint64_t{0};
  };
  const auto in = [](const std::vector<FrameRect>& list, const FrameRect& m) {
    return static_cast<std::uint8_t>(std::find(list.begin(), list.end(), m) != list.end() ? 1 : 0);
  };
  const double fw = static_cast<double>(width), fh = static_cast<double>(height);
  for (const FrameRect& m : masks) {
    d.rects.push_back({round4(static_cast<double>(m.x) / fw), round4(static_cast<double>(m.y) / fh),
                       round4(static_cast<double>(m.w) / fw), round4(static_cast<double>(m.h) / fh)});
    d.manual.push_back(in(scan.manual_masks, m));
    d.finance.push_back(in(scan.finance_masks, m));
    d.content_ids.push_back(id_of(scan.content_masks, m));
    d.window_ids.push_back(id_of(scan.window_masks, m));
  }
  d.labels.assign(scan.visible_labels.begin(), scan.visible_labels.end());
  d.finance_on_top = scan.finance_on_top;
  d.finance_masked = scan.finance_masked;
  return d;
}

// The picture a repaint starts from: the copy kept of the last frame, or else the capture's own picture of it.
// Under the guard only its size matters, as it turns black. Nothing when the capture's picture is not of the size
// the masks were found for.
std::optional<I420Frame> repaint_picture(const MaskFilter& f, bool guarded, Instant now) {
  const LastFrame& last = *f.last;
  std::optional<I420Frame> p;
  if (!f.last_picture) {
    p.emplace();
    p->data = last.data;
  } else if (guarded) {
    p.emplace();
    p->data.resize(picture_bytes(last.width, last.height));
  } else {
    p = f.last_picture();
    if (!p || p->width != last.width || p->height != last.height) return std::nullopt;
  }
  p->width = static_cast<std::size_t>(last.width);
  p->height = static_cast<std::size_t>(last.height);
  p->captured = now;
  return p;
}

void mask_repaint_loop(std::weak_ptr<MaskFilter> weak, std::uint64_t seen, MaskFilterOptions options) {
  // A burst of repaints runs until `deadline` after each wake-up.
  bool burst = false;
  Instant deadline{};
  for (;;) {
    const bool finance = privacy_settings_snapshot().finance_active;
    const auto wait = burst ? options.burst_wait : finance ? options.finance_wait : options.idle_wait;
    const std::uint64_t value = wake_generation().wait(seen, wait);
    if (value != seen) {
      seen = value;
      burst = true;
      deadline = options.clock->now() + options.burst;
    }
    const std::shared_ptr<MaskFilter> filter = weak.lock();
    if (!filter) break;
    if (burst && options.clock->now() < deadline) {
      privacy_frame_filter(*filter, std::nullopt);
    } else {
      burst = false;
      if (finance) privacy_frame_filter(*filter, std::nullopt);
    }
  }
  if (options.repaint_ended) options.repaint_ended();
}

}  // namespace

void i420_paint_masks(std::span<std::uint8_t> data, std::uint64_t width, std::uint64_t height,
                      std::span<const FrameRect> masks) {
  if (data.size() < picture_bytes(width, height)) return;
  const std::uint64_t cw = width / 2, ch = height / 2;
  std::uint8_t* const u = data.data() + width * height;
  std::uint8_t* const v = u + cw * ch;
  // A luma byte is light where bit 4 of column + row is set, so every masked row is a slice of one pattern with
  // a period of 32, starting at (x + row) mod 32.
  std::vector<std::uint8_t> pattern;
  for (const FrameRect& m : masks) {
    const std::uint64_t x_end = std::min(width, m.x + m.w), y_end = std::min(height, m.y + m.h);
    if (m.x >= x_end) continue;
    const std::uint64_t run = x_end - m.x;
    if (pattern.size() < run + 32) {
      pattern.resize(run + 32);
      for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = (i & 16) ? kStripeLight : kStripeDark;
    }
    for (std::uint64_t row = m.y; row < y_end; ++row) {
      std::memcpy(data.data() + row * width + m.x, pattern.data() + ((m.x + row) & 31), run);
    }
    const std::uint64_t cx_end = std::min(cw, (m.x + m.w) / 2), cy_end = std::min(ch, (m.y + m.h) / 2);
    if (m.x / 2 >= cx_end) continue;
    for (std::uint64_t row = m.y / 2; row < cy_end; ++row) {
      std::memset(u + row * cw + m.x / 2, kNeutralChroma, cx_end - m.x / 2);
      std::memset(v + row * cw + m.x / 2, kNeutralChroma, cx_end - m.x / 2);
    }
  }
}

void privacy_frame_filter(MaskFilter& f, std::optional<I420Frame> frame) {
  std::lock_guard frame_lock(f.frame_mu);
  if (!f.last && !frame) return;
  const std::uint64_t width = frame ? frame->width : f.last->width;
  const std::uint64_t height = frame ? frame->height : f.last->height;
  const PrivacySettings settings = privacy_settings_snapshot();
  const Instant now = f.clock->now();

  std::vector<FrameRect> masks;
  DisplayMasks report;  // nothing masked while every switch is off
  if (settings.mask_active || settings.finance_active || !settings.manual_ids.empty()) {
    std::lock_guard scan_lock(f.scan_mu);
    auto windows = f.window_list ? f.window_list() : std::nullopt;
    if (!windows) {
      if (!settings.manual_ids.empty() || !f.scan.history.empty()) {
        log::debug(kPrivacyLog, "prywatnosc: brak listy okien, klatka porzucona");
        return;
      }
      windows.emplace();
    }
    const Rect display = refreshed_display(f, now);
    masks = sensitive_windows_scan(f.scan, *windows, focus_fields_snapshot(now), settings, display, width, height, now);
    report = published(masks, f.scan, width, height);
  }

  // Read once, so that the repaint decision and the blackening agree.
  const bool guarded = screen_guard_active();
  const bool given = frame.has_value();
  std::optional<I420Frame> picture;
  if (given) {
    picture = std::move(frame);
  } else if (f.last && (guarded || masks != f.last->masks)) {
    picture = repaint_picture(f, guarded, now);
  }

  if (picture && guarded) {
    const std::uint64_t luma = width * height;
    if (luma == 0 || picture->data.size() < picture_bytes(width, height)) return;
    std::memset(picture->data.data(), kBlackLuma, luma);
    std::memset(picture->data.data() + luma, kNeutralChroma, picture->data.size() - luma);
  }

  if (given) {
    if (!f.last) f.last.emplace();
    if (!f.last_picture) f.last->data.assign(picture->data.begin(), picture->data.end());
    f.last->captured = picture->captured;
    f.last->width = width;
    f.last->height = height;
    f.last->masks = masks;
  } else if (picture) {
    f.last->masks = masks;
  }

  if (picture && !masks.empty()) {
    bool painted = false;
    if (picture->data.empty()) {
      painted = f.painter && f.painter(*picture, masks);
    } else if (picture->data.size() >= picture_bytes(width, height)) {
      i420_paint_masks(picture->data, width, height, masks);
      painted = true;
    }
    if (!painted) {
      log::debug(kPrivacyLog, "prywatnosc: klatki nie da sie zamalowac, porzucona");
      return;
    }
  }

  privacy_state().publish(f.key, std::move(report));
  if (picture) (*f.sink)(std::move(*picture));
}

FrameSink privacy_filter_start(FrameSink downstream, std::uint32_t key, DisplaySource display, WindowListQuery windows,
                               MaskPainter painter, LastPictureQuery last_picture, MaskFilterOptions options) {
  if (options.clock == nullptr) options.clock = &util::system_clock();
  auto filter = std::make_shared<MaskFilter>();
  filter->user_guard = privacy_watch_start(options.watch);
  filter->window_list = std::move(windows);
  filter->painter = std::move(painter);
  filter->last_picture = std::move(last_picture);
  filter->sink = std::move(downstream);
  filter->display_source = std::move(display);
  filter->key = key;
  filter->clock = options.clock;
  filter->refreshed = options.clock->now();
  if (filter->display_source) filter->display = filter->display_source().value_or(Rect{});

  const std::uint64_t generation = wake_generation().value();
  try {
    std::thread([weak = std::weak_ptr<MaskFilter>(filter), generation, options] {
      pthread_setname_np(pthread_self(), "krv-mask-repain");
      mask_repaint_loop(weak, generation, options);
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread the filter works without repaints.
  }
  return capture::make_frame_sink([filter](I420Frame frame) { privacy_frame_filter(*filter, std::move(frame)); });
}

capture::X11MaskingStart x11_masking(std::function<const capture::X11State*()> x11, MaskFilterOptions options) {
  return [x11 = std::move(x11), options](FrameSink downstream, std::uint32_t key, std::uint32_t display,
                                         WindowListQuery windows, MaskPainter painter, LastPictureQuery last_picture) {
    DisplaySource source = [x11, display]() -> std::optional<Rect> {
      const auto r = capture::x11_monitor_rect(x11 ? x11() : capture::x11_state(), display);
      if (!r || r->width == 0 || r->height == 0) return std::nullopt;
      return Rect{static_cast<double>(r->x), static_cast<double>(r->y), static_cast<double>(r->width),
                  static_cast<double>(r->height)};
    };
    return privacy_filter_start(std::move(downstream), key, std::move(source), std::move(windows), std::move(painter),
                                std::move(last_picture), options);
  };
}

capture::PortalMaskingStart portal_masking(MaskFilterOptions options) {
  return [options](FrameSink downstream, std::uint32_t key, capture::WindowRect display, WindowListQuery windows,
                   MaskPainter painter) {
    const Rect rect{display.x, display.y, display.w, display.h};
    DisplaySource source = [rect]() -> std::optional<Rect> {
      if (!(rect.w > 0) || !(rect.h > 0)) return std::nullopt;
      return rect;
    };
    // A screen-cast stream cannot give its picture again, so the filter keeps its own copy.
    return privacy_filter_start(std::move(downstream), key, std::move(source), std::move(windows), std::move(painter),
                                {}, options);
  };
}

}  // namespace pontra::privacy
