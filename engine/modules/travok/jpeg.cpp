// JPEG files: the marker segments up to the start of scan, the end-of-image marker, and the scan of the
// entropy-coded data when the end marker is missing (quick) or always (deep).

#include "engine/modules/travok/formats.hpp"

namespace pontra::modules::travok {

namespace {

bool is_frame_header(std::uint8_t m) {
  return m == 0xF7 || (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC);
}

// Whether the file ends in FF D9, zero bytes at the very end aside.
IoResult<bool> ends_with_eoi(FileView& f) {
  const std::uint64_t len = f.len();
  const std::uint64_t from = len > 4096 ? len - 4096 : 0;
  auto tail = f.read(from, static_cast<std::size_t>(len - from));
  if (!tail) return crypto::Unexpected<int>(tail.error());
  std::size_t n = tail->size();
  while (n > 0 && (*tail)[n - 1] == 0) --n;
  return n >= 2 && (*tail)[n - 2] == 0xFF && (*tail)[n - 1] == 0xD9;
}

}  // namespace

FormatOutcome quick_check_jpeg(FileView& f) {
  const std::uint64_t len = f.len();
  TRAVOK_READ(head, f.read(0, 3));
  if (head.size() < 3 || head[0] != 0xFF || head[1] != 0xD8 || head[2] != 0xFF)
    return FormatOutcome::damage(code::no_header);
  std::uint64_t pos = 2;
  bool ls = false;
  for (;;) {
    if (!f.step()) return FormatOutcome::interrupted();
    TRAVOK_READ(b, f.at(pos, 9));
    if (b.size() < 2 || b[0] != 0xFF) return FormatOutcome::damage(code::bad_segment);
    const std::uint8_t m = b[1];
    if (m == 0xD9) return FormatOutcome::damage(code::no_image_data);
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (m == 0xFF) {
      pos += 1;
      continue;
    }
    if (b.size() < 4) return FormatOutcome::damage(code::bad_segment);
    const std::uint16_t seg = be16(b, 2);
    if (seg < 2) return FormatOutcome::damage(code::bad_segment);
    if (is_frame_header(m)) {
      if (b.size() >= 9 && be16(b, 7) == 0) return FormatOutcome::damage(code::bad_dimensions);
      if (m == 0xF7) ls = true;
    }
    pos += std::uint64_t(seg) + 2;
    if (pos > len) return FormatOutcome::damage(code::bad_segment);
    if (m == 0xDA) break;
  }
  if (ls) return FormatOutcome::clean();
  TRAVOK_READ(eoi, ends_with_eoi(f));
  if (eoi) return FormatOutcome::clean();
  auto scan = jpeg_scan_check(f, pos);
  if (auto* o = std::get_if<FormatOutcome>(&scan)) return *o;
  return FormatOutcome::clean();
}

FormatOutcome deep_check_jpeg(FileView& f) {
  std::uint64_t pos = 2;
  bool frame = false, ls = false;
  for (;;) {
    if (!f.step()) return FormatOutcome::interrupted();
    TRAVOK_READ(b, f.at(pos, 9));
    if (b.size() < 4 || b[0] != 0xFF) return FormatOutcome::damage(code::bad_segment);
    const std::uint8_t m = b[1];
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (m == 0xFF) {
      pos += 1;
      continue;
    }
    const std::uint16_t seg = be16(b, 2);
    if (is_frame_header(m)) {
      if (b.size() < 9 || be16(b, 7) == 0) return FormatOutcome::damage(code::bad_dimensions);
      frame = true;
      ls = ls || m == 0xF7;
    }
    pos += std::uint64_t(seg) + 2;
    if (m != 0xDA) continue;
    if (!frame) return FormatOutcome::damage(code::bad_segment);
    if (ls) return FormatOutcome::clean();
    auto scan = jpeg_scan_check(f, pos);
    if (auto* o = std::get_if<FormatOutcome>(&scan)) return *o;
    return std::get<JpegScanEnd>(scan).zero_run ? FormatOutcome::damage(code::null_block) : FormatOutcome::clean();
  }
}

std::variant<FormatOutcome, JpegScanEnd> jpeg_scan_check(FileView& f, std::uint64_t pos) {
  const std::uint64_t len = f.len();
  bool after_ff = false, zero_run = false;
  std::uint32_t zeros = 0;
  Bytes buf;
  std::uint64_t block_at = 0;
  for (;;) {
    if (!f.context_ok()) return FormatOutcome::interrupted();
    auto block_io = f.read_block(pos, kBlock, buf);
    if (!block_io) return FormatOutcome::io_error(block_io.error());
    const ByteView block = *block_io;
    block_at = pos;
    if (block.empty()) return FormatOutcome::damage(code::truncated);
    std::size_t i = 0;
    while (i < block.size()) {
      const std::uint8_t b = block[i];
      if (!after_ff) {
        zeros = b == 0 ? zeros + 1 : 0;
        if (zeros >= 4096) zero_run = true;
        after_ff = b == 0xFF;
      } else if (b == 0x00 || (b >= 0xD0 && b <= 0xD7)) {
        after_ff = false;
        zeros = 0;
      } else if (b == 0xFF) {
        zeros = 0;
      } else if (b == 0xD9) {
        return JpegScanEnd{zero_run};
      } else if ((b >= 0xC0 && b <= 0xCF) || (b >= 0xDA && b <= 0xFE)) {
        // A marker segment inside the data: go on after it, within this block when it ends there.
        if (!f.step()) return FormatOutcome::interrupted();
        const std::uint64_t at = block_at + i;
        std::uint8_t lb[2];
        std::size_t got = 0;
        for (; got < 2 && i + 1 + got < block.size(); ++got) lb[got] = block[i + 1 + got];
        if (got < 2) {
          TRAVOK_READ(more, f.read(at + 1 + got, 2 - got));
          for (std::uint8_t c : more) lb[got++] = c;
        }
        if (got < 2) return FormatOutcome::damage(code::truncated);
        const std::uint16_t seg = be16(ByteView(lb, 2), 0);
        if (seg < 2) return FormatOutcome::damage(code::bad_segment);
        pos = at + 1 + seg;
        if (pos > len) return FormatOutcome::damage(code::bad_segment);
        after_ff = false;
        zeros = 0;
        if (pos >= block_at + block.size()) break;
        i = static_cast<std::size_t>(pos - block_at);
        continue;
      } else {
        return FormatOutcome::damage(code::bad_segment);
      }
      ++i;
    }
    if (i >= block.size()) pos = block_at + block.size();
  }
}

}  // namespace pontra::modules::travok
