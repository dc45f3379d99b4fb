// The viewer's video receive rules with explicit instants: reordering, assembly with key-frame gating, the
// reader's counters, hand-over and picture-loss requests, and the type-0 frames built from decoded pictures.

#include "engine/media/video_receive.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <variant>

#include "engine/rtc/h264_rtp.hpp"
#include "h264_stream.hpp"
#include "support/log_capture.hpp"

namespace pontra::media {
namespace {

using namespace std::chrono_literals;

const rt::TimePoint t0{std::chrono::seconds(1000)};

Bytes payload_of(std::uint16_t seq) { return {static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)}; }

std::string describe(const std::vector<ReorderedPayload>& out) {
  std::string s;
  for (const auto& p : out) {
    const unsigned seq = (unsigned(p.payload.at(0)) << 8) | p.payload.at(1);
    if (!s.empty()) s += ' ';
    s += std::to_string(seq);
    if (p.gap != 0) s += "/" + std::to_string(p.gap);
  }
  return s;
}

// A packet at an instant, or the deadline reached at an instant.
struct Push {
  std::uint16_t seq;
  int at_ms;
};
struct Expire {
  int at_ms;
};
using Step = std::variant<Push, Expire>;

struct ReorderCase {
  const char* name;
  std::vector<Step> steps;
  std::string delivered;  // "seq" or "seq/gap", in order
  std::vector<std::uint16_t> dropped;
};

TEST(RtpReorderBuffer, Table) {
  std::vector<Step> many{Push{0, 0}};
  std::string many_out = "0";
  for (std::uint16_t s = 2; s <= 2050; ++s) many.push_back(Push{s, 1});
  for (std::uint16_t s = 2; s <= 2050; ++s) many_out += " " + std::to_string(s) + (s == 2 ? "/1" : "");
  const ReorderCase cases[] = {
      {"reordered without loss", {Push{1, 0}, Push{3, 5}, Push{2, 10}}, "1 2 3", {}},
      {"a hole given up at its deadline", {Push{1, 0}, Push{3, 10}, Expire{160}}, "1 3/1", {}},
      {"a late packet and a duplicate are dropped", {Push{5, 0}, Push{6, 0}, Push{4, 1}, Push{6, 2}}, "5 6", {4, 6}},
      {"the numbering wraps without loss",
       {Push{65534, 0}, Push{65535, 0}, Push{0, 0}, Push{1, 0}},
       "65534 65535 0 1",
       {}},
      {"a hole across the wrap", {Push{65534, 0}, Push{1, 0}, Expire{150}}, "65534 1/2", {}},
      {"2049 waiting give up the hole at once", many, many_out, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtpReorderBuffer buf;
    std::vector<ReorderedPayload> out;
    std::vector<std::uint16_t> dropped;
    for (const auto& step : c.steps) {
      if (const auto* p = std::get_if<Push>(&step)) {
        if (!buf.push(p->seq, payload_of(p->seq), false, t0 + std::chrono::milliseconds(p->at_ms), out))
          dropped.push_back(p->seq);
      } else {
        const auto at = t0 + std::chrono::milliseconds(std::get<Expire>(step).at_ms);
        ASSERT_TRUE(buf.deadline());
        EXPECT_EQ(*buf.deadline(), at) << "150 ms after the first packet that waited";
        buf.expire(at, out);
      }
    }
    EXPECT_EQ(describe(out), c.delivered);
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(buf.pending(), 0u);
    EXPECT_FALSE(buf.deadline());
  }
}

TEST(RtpReorderBuffer, TheDeadlineStaysWithTheFirstPacketThatWaited) {
  RtpReorderBuffer buf;
  std::vector<ReorderedPayload> out;
  buf.push(1, payload_of(1), false, t0, out);
  buf.push(3, payload_of(3), false, t0 + 10ms, out);
  buf.push(5, payload_of(5), false, t0 + 100ms, out);
  EXPECT_EQ(buf.deadline(), t0 + 160ms);
  buf.expire(t0 + 160ms, out);
  EXPECT_EQ(describe(out), "1 3/1");
  EXPECT_EQ(buf.deadline(), t0 + 310ms) << "the next hole waits from when the last one was given up";
}

// ---- assembler ---------------------------------------------------------------------------------------------------

Bytes unit(std::uint8_t nal_header, std::size_t size, std::uint8_t fill = 7) {
  Bytes au{0, 0, 0, 1, nal_header};
  au.resize(4 + size, fill);
  return au;
}
Bytes idr(std::size_t size = 3000) {
  Bytes au{0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 4};
  const Bytes slice = unit(0x65, size);
  au.insert(au.end(), slice.begin(), slice.end());
  return au;
}
Bytes p_frame(std::size_t size = 3000) { return unit(0x41, size); }

std::vector<rtc::RtpPayload> packets(const Bytes& au) { return rtc::h264_packetize(au, 1000); }

// Pushes a whole unit's payloads; gives what the assembler returned.
std::vector<Bytes> feed(H264Assembler& a, const Bytes& au) {
  std::vector<Bytes> out;
  for (const auto& p : packets(au))
    if (auto u = a.push(p.data, p.marker)) out.push_back(std::move(*u));
  return out;
}

TEST(H264Assembler, PassesNothingBeforeAnIdrSliceAndThenEverything) {
  H264Assembler a;
  EXPECT_TRUE(feed(a, p_frame()).empty()) << "a key frame is awaited at the start";
  auto key = feed(a, idr());
  ASSERT_EQ(key.size(), 1u);
  EXPECT_EQ(key[0], idr()) << "four-byte start codes in, four-byte start codes out";
  EXPECT_FALSE(a.need_key);
  EXPECT_EQ(feed(a, p_frame()).size(), 1u);
}

TEST(H264Assembler, ABrokenUnitIsDroppedAndTheNextNeedsAKeyFrame) {
  H264Assembler a;
  ASSERT_EQ(feed(a, idr()).size(), 1u);
  auto ps = packets(p_frame());
  ASSERT_GE(ps.size(), 3u);
  // A middle fragment without its start cannot be depacketized.
  EXPECT_FALSE(a.push(ps[1].data, false));
  EXPECT_TRUE(a.broken);
  EXPECT_FALSE(a.push(ps.back().data, true)) << "the broken unit ends at its marker, and is dropped";
  EXPECT_FALSE(a.broken);
  EXPECT_TRUE(a.need_key);
  EXPECT_TRUE(feed(a, p_frame()).empty());
  EXPECT_EQ(feed(a, idr()).size(), 1u);
}

TEST(H264Assembler, AUnitGrowingPastItsLimitWithoutAMarkerIsDropped) {
  H264Assembler a;
  ASSERT_EQ(feed(a, idr()).size(), 1u);
  const Bytes nal = unit(0x41, 1 << 20);  // single NAL unit packets of 1 MiB
  const std::span<const std::uint8_t> single(nal.data() + 4, nal.size() - 4);
  for (std::size_t sent = 0; sent <= kMaxAccessUnit; sent += single.size()) EXPECT_FALSE(a.push(single, false));
  EXPECT_TRUE(a.broken);
  EXPECT_EQ(a.oversized, 1u);
  EXPECT_FALSE(a.push(single, true));
  EXPECT_TRUE(a.need_key);
}

// A peer that starts a fragmented NAL unit and never ends it cannot make the viewer hold more than one access
// unit's worth: past the limit the fragment is dropped and counted, and the picture waits for a key frame.
TEST(H264Assembler, AFragmentThatNeverEndsIsDroppedAtTheLimit) {
  H264Assembler a;
  ASSERT_EQ(feed(a, idr()).size(), 1u);
  Bytes fragment{0x7c, 0x85};  // FU-A start of an IDR slice
  fragment.resize(1100, 3);
  EXPECT_FALSE(a.push(fragment, false));
  fragment[1] = 0x05;  // middle fragments from here on
  // The slice data each fragment adds; what was taken before the drop never passes the limit.
  const std::size_t data = fragment.size() - 2;
  std::size_t taken = data;
  while (!a.broken && taken < 2 * kMaxAccessUnit) {
    EXPECT_FALSE(a.push(fragment, false));
    if (!a.broken) taken += data;
  }
  EXPECT_TRUE(a.broken) << "still holding after " << taken << " bytes";
  EXPECT_LE(taken, kMaxAccessUnit);
  EXPECT_GT(taken + 2 * data, kMaxAccessUnit);
  EXPECT_EQ(a.oversized, 1u);
  EXPECT_FALSE(a.push(fragment, true)) << "the dropped unit ends at its marker";
  EXPECT_TRUE(a.need_key);
  EXPECT_EQ(feed(a, idr()).size(), 1u);
}

TEST(H264Assembler, TheIdrScanNeedsAllFourBytes) {
  struct Case {
    Bytes au;
    bool idr;
  };
  const Case cases[] = {
      {{0, 0, 1, 0x65}, true},
      {{0, 0, 0, 1, 0x25}, true},  // nal_ref_idc does not matter
      {{9, 9, 0, 0, 1, 0x41, 0, 0, 1, 0x65}, true},
      {{0, 0, 1}, false},
      {{0, 0, 1, 0x41, 0, 0, 1}, false},  // the last start code has no header byte
      {{0, 1, 0x65}, false},
      {{0, 0, 1, 0x61}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_idr_slice(c.au), c.idr) << ::testing::PrintToString(c.au);
}

// ---- reader rules ------------------------------------------------------------------------------------------------

class VideoReceiverTest : public ::testing::Test {
 protected:
  VideoReceiverTest() {
    auto [tx, rx] = rt::BoundedChannel<Bytes>(kDecoderQueue);
    queue = std::move(rx);
    receiver.emplace(slot, std::move(tx));
  }

  // Sends one unit as packets from `seq` on, all at `at`; gives the next sequence number.
  std::uint16_t send(const Bytes& au, std::uint16_t seq, rt::TimePoint at, std::uint32_t ssrc = 0x1234,
                     std::uint32_t timestamp = 0) {
    for (const auto& p : packets(au)) {
      EXPECT_TRUE(receiver->on_packet(ssrc, seq, p.marker, p.data, at, timestamp));
      ++seq;
    }
    return seq;
  }
  std::size_t queued_units() {
    std::size_t n = 0;
    while (queue.try_recv()) ++n;
    return n;
  }

  std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>(rt::BoundedSender<FrameWake>());
  rt::BoundedReceiver<Bytes> queue;
  std::optional<VideoReceiver> receiver;
};

TEST_F(VideoReceiverTest, PictureLossRequestsGoOutEvery500MsWhileBrokenTheFirstAfterTheFirstPacket) {
  EXPECT_FALSE(receiver->pli_due(t0)) << "no SSRC known yet";
  std::uint16_t seq = send(p_frame(), 100, t0);
  EXPECT_EQ(receiver->pli_due(t0), 0x1234u);
  EXPECT_FALSE(receiver->pli_due(t0 + 499ms));
  EXPECT_FALSE(receiver->pli_due(t0 - 1ms)) << "a clock that went backwards is too early";
  EXPECT_EQ(receiver->pli_due(t0 + 500ms), 0x1234u);
  seq = send(idr(), seq, t0 + 600ms);
  EXPECT_FALSE(receiver->pli_due(t0 + 2s)) << "the key frame ended the broken state";
  EXPECT_EQ(slot->frames_received.load(), 1u) << "units dropped before the key frame do not count";

  // A lost packet: the hole is given up at the deadline, the unit behind it dropped, and a request follows.
  const auto ps = packets(p_frame());
  ASSERT_GE(ps.size(), 2u);
  const auto at = t0 + 3s;
  receiver->on_packet(0x1234, seq, false, ps[0].data, at);
  for (std::size_t i = 2; i < ps.size(); ++i)
    receiver->on_packet(0x1234, static_cast<std::uint16_t>(seq + i), ps[i].marker, ps[i].data, at);
  EXPECT_FALSE(receiver->pli_due(at));
  ASSERT_EQ(receiver->deadline(), at + kReorderWait);
  receiver->on_deadline(at + kReorderWait);
  EXPECT_EQ(slot->packets_lost.load(), 1u);
  EXPECT_EQ(receiver->pli_due(at + kReorderWait), 0x1234u);
  EXPECT_EQ(slot->frames_received.load(), 1u) << "only the key frame was complete";
  EXPECT_EQ(queued_units(), 1u);
  EXPECT_EQ(slot->packets_received.load(),
            static_cast<std::uint64_t>(packets(p_frame()).size() * 2 + packets(idr()).size() - 1));
}

TEST_F(VideoReceiverTest, TheEleventhUnitIsDroppedWhileTheDecoderStalls) {
  std::uint16_t seq = send(idr(), 0, t0);
  for (int i = 0; i < 9; ++i) seq = send(p_frame(), seq, t0);
  EXPECT_EQ(slot->queued.load(), 10u);
  seq = send(p_frame(), seq, t0 + 1s);
  EXPECT_EQ(slot->frames_received.load(), 11u);
  EXPECT_EQ(slot->frames_dropped.load(), 1u);
  EXPECT_EQ(slot->queued.load(), 10u);
  EXPECT_TRUE(receiver->assembler().need_key) << "the picture waits for the next IDR slice";
  EXPECT_TRUE(receiver->pli_due(t0 + 2s));
}

TEST_F(VideoReceiverTest, WhileRecordingEveryUnitIsQueuedStampedFromTheKeyFrameOnAndTheWaitAsksForOne) {
  // The picture runs; then the page starts recording: its stream waits for a key frame and one is asked for.
  constexpr std::uint32_t kStart = 0xFFFFD8F0;  // the RTP clock wraps between the frames below
  std::uint16_t seq = send(idr(), 0, t0, 0x1234, kStart - 3000);
  EXPECT_FALSE(receiver->pli_due(t0));
  EXPECT_TRUE(queued_units() == 1 && !slot->take_encoded()) << "nothing is queued for the page before it records";
  slot->set_recording(true);
  seq = send(p_frame(), seq, t0 + 10ms, 0x1234, kStart);
  EXPECT_EQ(receiver->pli_due(t0 + 10ms), 0x1234u) << "the recording waits for a key frame";
  EXPECT_FALSE(slot->take_encoded()) << "a unit before the key frame would miss its references";
  EXPECT_EQ(queued_units(), 1u) << "the picture itself goes on";

  const Bytes units[] = {idr(5000), p_frame(), p_frame(200)};
  for (std::size_t i = 0; i < std::size(units); ++i) {
    seq = send(units[i], seq, t0 + 20ms, 0x1234, kStart + 3000 * static_cast<std::uint32_t>(i + 1));
  }
  EXPECT_FALSE(receiver->pli_due(t0 + 1s)) << "the key frame ended the wait";
  for (std::size_t i = 0; i < std::size(units); ++i) {
    auto frame = slot->take_encoded();
    ASSERT_TRUE(frame) << i;
    const std::uint64_t ticks = std::uint64_t{kStart - 3000} + 3000 * (i + 2);
    const Bytes want = encoded_frame(i == 0, ticks * 100 / 9, units[i]);
    EXPECT_EQ(*frame, want) << "unit " << i << ": the key flag, the unwrapped time in µs and the unit as assembled";
    auto decoded = queue.try_recv();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, units[i]) << "the decoder gets the same unit";
  }
  EXPECT_FALSE(slot->take_encoded());
  EXPECT_EQ(slot->encoded_dropped.load(), 1u);

  slot->set_recording(false);
  send(p_frame(), seq, t0 + 30ms, 0x1234, kStart + 12000);
  EXPECT_FALSE(slot->take_encoded()) << "switched off, nothing more is queued";
}

TEST_F(VideoReceiverTest, TheDecodersFailureAsksForAKeyFrame) {
  std::uint16_t seq = send(idr(), 0, t0);
  slot->keyframe_wanted = true;
  seq = send(p_frame(), seq, t0);
  EXPECT_FALSE(slot->keyframe_wanted.load()) << "taken by the reader";
  EXPECT_EQ(slot->frames_received.load(), 1u);
  send(idr(), seq, t0);
  EXPECT_EQ(slot->frames_received.load(), 2u);
}

TEST_F(VideoReceiverTest, ANewSsrcOrARunOfLatePacketsRestartsTheStream) {
  std::uint16_t seq = send(idr(), 5000, t0);
  const auto ps = packets(p_frame());
  receiver->on_packet(0x1234, seq, false, ps[0].data, t0);  // a unit left half-built
  EXPECT_FALSE(receiver->pli_due(t0 + 1ms));
  // The sender restarts with another SSRC and numbering far behind: nothing waits for the old numbers, and a key
  // frame is asked for.
  send(p_frame(), 30000, t0 + 10ms, 0x9999);
  EXPECT_EQ(receiver->pli_due(t0 + 10ms), 0x9999u);
  send(idr(), 30000 + static_cast<std::uint16_t>(ps.size()), t0 + 20ms, 0x9999);
  EXPECT_EQ(slot->frames_received.load(), 2u);
  EXPECT_EQ(slot->packets_lost.load(), 0u);
  EXPECT_FALSE(receiver->deadline());

  // Same SSRC, numbering jumped back: 99 late packets are dropped, the hundredth starts the new numbering.
  const Bytes small = p_frame(20);
  ASSERT_EQ(packets(small).size(), 1u);
  const Bytes one = packets(small)[0].data;
  for (std::uint16_t s = 1; s < kReorderLateRestart; ++s) receiver->on_packet(0x9999, s, true, one, t0 + 1s);
  EXPECT_EQ(slot->frames_received.load(), 2u);
  EXPECT_FALSE(receiver->assembler().need_key) << "late packets alone change nothing";
  receiver->on_packet(0x9999, kReorderLateRestart, true, one, t0 + 1s);
  EXPECT_TRUE(receiver->assembler().need_key);
  EXPECT_EQ(slot->frames_received.load(), 2u) << "not a key frame";
  send(idr(), kReorderLateRestart + 1, t0 + 2s, 0x9999);
  EXPECT_EQ(slot->frames_received.load(), 3u) << "the new numbering is followed";
  EXPECT_EQ(slot->packets_lost.load(), 0u);
}

TEST_F(VideoReceiverTest, TheReaderEndsWhenTheDecoderIsGone) {
  queue = rt::BoundedReceiver<Bytes>();
  const auto ps = packets(idr());
  bool alive = true;
  std::uint16_t seq = 0;
  for (const auto& p : ps) alive = receiver->on_packet(1, seq++, p.marker, p.data, t0) && alive;
  EXPECT_FALSE(alive);
  EXPECT_EQ(slot->queued.load(), 0u);
  EXPECT_EQ(slot->frames_received.load(), 1u);
}

// ---- type-0 frames -----------------------------------------------------------------------------------------------

TEST(PictureFrame, PlanesArePackedFromPaddedStridesByteExact) {
  struct Case {
    std::uint32_t w, h;
    std::size_t size;
  };
  const Case cases[] = {{1, 1, 12}, {3, 3, 26}, {1921, 1081, 9 + 1921 * 1081 + 2 * 961 * 541}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    const std::size_t cw = (c.w + 1) / 2, ch = (c.h + 1) / 2;
    const std::size_t ys = c.w + 13, cs = cw + 7;  // padded strides
    Bytes y(ys * c.h, 0xee), u(cs * ch, 0xee), v(cs * ch, 0xee);
    for (std::size_t r = 0; r < c.h; ++r)
      for (std::size_t x = 0; x < c.w; ++x) y[r * ys + x] = static_cast<std::uint8_t>(r * 7 + x);
    for (std::size_t r = 0; r < ch; ++r)
      for (std::size_t x = 0; x < cw; ++x) {
        u[r * cs + x] = static_cast<std::uint8_t>(r + x * 3);
        v[r * cs + x] = static_cast<std::uint8_t>(200 - r - x);
      }
    FrameSlot slot{rt::BoundedSender<FrameWake>()};
    capture::DecodedPicture pic{c.w, c.h, y.data(), u.data(), v.data(), ys, cs};
    const Bytes frame = picture_frame(slot, pic);
    ASSERT_EQ(frame.size(), c.size);
    Bytes want{0, static_cast<std::uint8_t>(c.w), static_cast<std::uint8_t>(c.w >> 8), 0,
               0, static_cast<std::uint8_t>(c.h), static_cast<std::uint8_t>(c.h >> 8), 0,
               0};
    for (std::size_t r = 0; r < c.h; ++r) want.insert(want.end(), &y[r * ys], &y[r * ys] + c.w);
    for (const Bytes* plane : {&u, &v})
      for (std::size_t r = 0; r < ch; ++r) want.insert(want.end(), &(*plane)[r * cs], &(*plane)[r * cs] + cw);
    EXPECT_TRUE(frame == want);
  }
}

// ---- decoder thread ----------------------------------------------------------------------------------------------

struct DecoderRun {
  std::shared_ptr<FrameSlot> slot;
  rt::BoundedReceiver<FrameWake> wake;
  rt::BoundedSender<Bytes> tx;
  std::thread thread;

  explicit DecoderRun(capture::LibrarySource source) {
    auto [wake_tx, wake_rx] = rt::BoundedChannel<FrameWake>(1);
    wake = std::move(wake_rx);
    slot = std::make_shared<FrameSlot>(std::move(wake_tx));
    auto [q_tx, q_rx] = rt::BoundedChannel<Bytes>(kDecoderQueue);
    tx = std::move(q_tx);
    thread = std::thread([rx = std::move(q_rx), s = slot, source = std::move(source)]() mutable {
      rtc_bridge_decoder_thread(std::move(rx), s, std::move(source));
    });
  }
  void give(Bytes unit) {
    slot->queued.fetch_add(1);
    ASSERT_TRUE(tx.try_send(std::move(unit)).sent());
  }
  // Ends the thread once it has taken what is queued.
  void finish() {
    tx.reset();
    thread.join();
  }
};

TEST(DecoderThread, DecodesIntoTheSlotAndAsksForAKeyFrameAfterAFailure) {
  constexpr std::uint32_t w = 96, h = 64;
  test::RampEncoder enc(w, h);
  ASSERT_TRUE(enc.ok());
  DecoderRun run(test::debian_openh264());
  run.give(enc.next(true));
  const auto first = enc.last();
  run.give(Bytes{0, 0, 0, 1, 0x41, 0xff, 0x00, 0x13});  // a P slice of nonsense
  run.finish();

  EXPECT_EQ(run.slot->queued.load(), 0u);
  EXPECT_EQ(run.slot->frames_decoded.load(), 1u);
  EXPECT_TRUE(run.slot->keyframe_wanted.load());
  EXPECT_EQ(run.slot->last_size.load(), (std::uint64_t{w} << 32) | h);
  EXPECT_TRUE(run.wake.try_recv().has_value());
  auto frame = run.slot->take();
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), video_frame_size(w, h));
  double err = 0;
  for (std::size_t i = 0; i < w * h; ++i) err += std::abs(int((*frame)[kVideoFrameHeader + i]) - int(first.data[i]));
  EXPECT_LT(err / (w * h), 4.0);
}

TEST(DecoderThread, WithoutALibraryItWarnsOnceAndTheQueueCloses) {
  auto& logs = pontra::test::LogCapture::get();
  logs.take();
  DecoderRun run([] { return std::optional<capture::OpenH264Library>(); });
  run.thread.join();
  EXPECT_TRUE(run.tx.is_closed());
  std::size_t warnings = 0;
  for (const auto& r : logs.take())
    if (r.target == "krv_core::rtc_bridge" && r.message == "most: brak dekodera OpenH264" &&
        r.level == log::Level::warn)
      ++warnings;
  EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace pontra::media
