#include "engine/capture/capture_start.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "engine/capture/session_type.hpp"

namespace pontra::capture {

Result<CaptureHandle> wayland_capture_start(std::uint32_t display, std::uint32_t fps, std::uint32_t max_width,
                                            FrameSink sink, const WaylandCaptureOptions& options) {
  if (!options.library || options.library() == nullptr) return fail(std::string(kPipeWireMissing));
  if (!options.portal) return fail(std::string(kWaylandCaptureUnavailable));
  auto session = options.portal();
  if (!session) return fail(session.error());
  const auto& streams = (*session)->streams;
  if (streams.empty()) return fail(std::string(kPortalNoStream));
  const auto& stream = display < streams.size() ? streams[display] : streams.front();

  const WindowRect place{static_cast<double>(stream.x), static_cast<double>(stream.y),
                         static_cast<double>(stream.width), static_cast<double>(stream.height)};
  FrameSink masked = options.masking
                         ? options.masking(std::move(sink), display, place, options.windows, no_mask_painter)
                         : std::move(sink);
  const int fd = ::fcntl((*session)->pipewire_fd.get(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    const int err = errno;
    return fail(std::strerror(err), err);
  }
  std::shared_ptr<void> keepalive = std::move(*session);
  return options.pw_start(fd, stream.node_id, fps, max_width, std::move(masked), std::move(keepalive));
}

Result<CaptureHandle> capture_start(const X11State* state, std::uint32_t display, std::uint32_t fps,
                                    std::uint32_t max_width, FrameSink sink, X11CaptureOptions options,
                                    const WaylandCaptureOptions& wayland) {
  if (is_wayland()) return wayland_capture_start(display, fps, max_width, std::move(sink), wayland);
  return x11_capture_start(state, X11CaptureRequest{display, fps, max_width, std::move(sink)}, std::move(options));
}

}  // namespace pontra::capture
