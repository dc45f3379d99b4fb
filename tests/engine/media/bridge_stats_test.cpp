// The "stats" array from the video counters and a statistics report of the stack.

#include "engine/media/bridge_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/media/rtc_bridge.hpp"
#include "engine/rtc/peer_connection.hpp"
#include "engine/util/json.hpp"

namespace pontra::media {
namespace {

std::string written(const json::Value& v) { return json::write(v); }

TEST(BridgeStats, CodecAndInboundComeFirstWithZeroCountersBeforeAnyVideo) {
  FrameSlot slot{rt::BoundedSender<FrameWake>()};
  const json::Value out = bridge_stats_json(slot, rtc::StatsReport{});
  ASSERT_TRUE(out.is_array());
  ASSERT_EQ(out.if_array()->size(), 2u);
  EXPECT_EQ(written((*out.if_array())[0]), R"({"id":"codec","mimeType":"video/H264","type":"codec"})");
  EXPECT_EQ(written((*out.if_array())[1]),
            R"({"bytesReceived":0,"codecId":"codec","decoderImplementation":"OpenH264","frameHeight":0,)"
            R"("frameWidth":0,"framesDecoded":0,"framesDropped":0,"framesReceived":0,"id":"inbound",)"
            R"("kind":"video","nackCount":0,"packetsLost":0,"packetsReceived":0,"pliCount":0,"totalDecodeTime":0.0,)"
            R"("type":"inbound-rtp"})");
}

TEST(BridgeStats, InboundCarriesEachCounterDecodeTimeInSecondsAndThePictureSize) {
  FrameSlot slot{rt::BoundedSender<FrameWake>()};
  slot.packets_received = 7;
  slot.packets_lost = 2;
  slot.bytes_received = 5'000'000'000;  // past 32 bits
  slot.frames_received = 5;
  slot.frames_decoded = 4;
  slot.frames_dropped = 1;
  slot.decode_time_us = 1'500'000;
  slot.last_size = (std::uint64_t{1920} << 32) | 1080;
  slot.nacks_sent = 3;
  slot.plis_sent = 1;
  const json::Value out = bridge_stats_json(slot, rtc::StatsReport{});
  EXPECT_EQ(written((*out.if_array())[1]),
            R"({"bytesReceived":5000000000,"codecId":"codec","decoderImplementation":"OpenH264","frameHeight":1080,)"
            R"("frameWidth":1920,"framesDecoded":4,"framesDropped":1,"framesReceived":5,"id":"inbound",)"
            R"("kind":"video","nackCount":3,"packetsLost":2,"packetsReceived":7,"pliCount":1,"totalDecodeTime":1.5,)"
            R"("type":"inbound-rtp"})");
}

rtc::CandidateInfo of_type(rtc::CandidateType type) {
  rtc::CandidateInfo info;
  info.type = type;
  return info;
}

TEST(BridgeStats, ReportEntriesFollowInTheReportsOrder) {
  FrameSlot slot{rt::BoundedSender<FrameWake>()};
  rtc::StatsReport report;
  report.entries.emplace_back(rtc::CandidateStats{"L0", true, of_type(rtc::CandidateType::relay)});
  rtc::TransportStats t;
  t.id = "T01";
  t.selected_candidate_pair_id = "CP1";
  t.dtls_state = "connected";
  report.entries.emplace_back(t);
  report.entries.emplace_back(rtc::CandidatePairStats{"CP1", "L0", "R0", true, "InProgress", 0.0125});
  report.entries.emplace_back(rtc::CandidatePairStats{"CP2", "", "", false, "succeeded", std::nullopt});
  report.entries.emplace_back(
      rtc::CandidatePairStats{"CP3", "L0", "R0", false, "Frozen", std::numeric_limits<double>::infinity()});
  report.entries.emplace_back(rtc::CandidatePairStats{"CP4", "L0", "R0", false, "waiting", std::nan("")});
  report.entries.emplace_back(rtc::CandidateStats{"R0", false, of_type(rtc::CandidateType::srflx)});
  report.entries.emplace_back(rtc::TransportStats{});
  const json::Value out = bridge_stats_json(slot, report);
  ASSERT_EQ(out.if_array()->size(), 2u + report.entries.size());
  std::vector<std::string> got;
  for (std::size_t i = 2; i < out.if_array()->size(); ++i) got.push_back(written((*out.if_array())[i]));
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"candidateType":"relay","id":"L0","type":"local-candidate"})",
                     R"({"id":"T01","selectedCandidatePairId":"CP1","type":"transport"})",
                     R"({"currentRoundTripTime":0.0125,"id":"CP1","localCandidateId":"L0","nominated":true,)"
                     R"("remoteCandidateId":"R0","state":"inprogress","type":"candidate-pair"})",
                     R"({"currentRoundTripTime":null,"id":"CP2","localCandidateId":"","nominated":false,)"
                     R"("remoteCandidateId":"","state":"succeeded","type":"candidate-pair"})",
                     R"({"currentRoundTripTime":null,"id":"CP3","localCandidateId":"L0","nominated":false,)"
                     R"("remoteCandidateId":"R0","state":"frozen","type":"candidate-pair"})",
                     R"({"currentRoundTripTime":null,"id":"CP4","localCandidateId":"L0","nominated":false,)"
                     R"("remoteCandidateId":"R0","state":"waiting","type":"candidate-pair"})",
                     R"({"candidateType":"srflx","id":"R0","type":"remote-candidate"})",
                     R"({"id":"","selectedCandidatePairId":"","type":"transport"})",
                 }));
}

TEST(BridgeStats, NamesOfPairStatesAndCandidateTypes) {
  for (auto [in, want] : std::to_array<std::pair<const char*, const char*>>({{"Unspecified", "unspecified"},
                                                                             {"Frozen", "frozen"},
                                                                             {"Waiting", "waiting"},
                                                                             {"InProgress", "inprogress"},
                                                                             {"Failed", "failed"},
                                                                             {"Succeeded", "succeeded"},
                                                                             {"succeeded", "succeeded"},
                                                                             {"", ""}}))
    EXPECT_EQ(stats_pair_state(in), want) << in;
  EXPECT_EQ(stats_candidate_type(rtc::CandidateType::host), "host");
  EXPECT_EQ(stats_candidate_type(rtc::CandidateType::srflx), "srflx");
  EXPECT_EQ(stats_candidate_type(rtc::CandidateType::prflx), "prflx");
  EXPECT_EQ(stats_candidate_type(rtc::CandidateType::relay), "relay");
  EXPECT_EQ(stats_candidate_type(static_cast<rtc::CandidateType>(99)), "Unspecified");
}

}  // namespace
}  // namespace pontra::media
