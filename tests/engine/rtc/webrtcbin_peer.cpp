#include "webrtcbin_peer.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <mutex>

namespace pontra::rtc::test {
namespace {

GstWebRTCDataChannel* dc(void* p) { return static_cast<GstWebRTCDataChannel*>(p); }
GstElement* el(void* p) { return static_cast<GstElement*>(p); }

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// The channel object outlives its GStreamer signals only through this weak link: a handler finds the wrapper by
// the pointer it was connected with, and the wrapper disconnects its handlers before it goes.
void on_open_cb(GstWebRTCDataChannel*, gpointer self) {
  auto* c = static_cast<WebrtcbinChannel*>(self);
  if (c->on_open) c->on_open();
}
void on_close_cb(GstWebRTCDataChannel*, gpointer self) {
  auto* c = static_cast<WebrtcbinChannel*>(self);
  if (c->on_close) c->on_close();
}
void on_text_cb(GstWebRTCDataChannel*, gchar* text, gpointer self) {
  auto* c = static_cast<WebrtcbinChannel*>(self);
  if (c->on_text) c->on_text(text != nullptr ? text : "");
}
void on_data_cb(GstWebRTCDataChannel*, GBytes* data, gpointer self) {
  auto* c = static_cast<WebrtcbinChannel*>(self);
  if (!c->on_binary) return;
  gsize n = 0;
  const auto* p = data != nullptr ? static_cast<const std::uint8_t*>(g_bytes_get_data(data, &n)) : nullptr;
  c->on_binary(std::vector<std::uint8_t>(p, p + n));
}
void on_low_cb(GstWebRTCDataChannel*, gpointer self) {
  auto* c = static_cast<WebrtcbinChannel*>(self);
  if (c->on_low) c->on_low();
}

void on_candidate_cb(GstElement*, guint, gchar* candidate, gpointer self) {
  auto* peer = static_cast<WebrtcbinPeer*>(self);
  std::string line = candidate != nullptr ? candidate : "";
  if (line.rfind("a=", 0) == 0) line.erase(0, 2);
  // Only loopback candidates go to the other side; the others would name this machine's outside addresses.
  if (line.find(" 127.0.0.1 ") == std::string::npos) return;
  if (peer->on_candidate) peer->on_candidate(line);
}

void on_data_channel_cb(GstElement*, GstWebRTCDataChannel* channel, gpointer self) {
  auto* peer = static_cast<WebrtcbinPeer*>(self);
  auto wrapped = std::make_shared<WebrtcbinChannel>(g_object_ref(channel));
  if (peer->on_channel) peer->on_channel(wrapped);
}

void on_handoff_cb(GstElement*, GstBuffer*, GstPad*, gpointer self) {
  auto* peer = static_cast<WebrtcbinPeer*>(self);
  if (peer->on_rtp) peer->on_rtp();
}

// Each receive pad ends in a sink of its own that counts what reaches it.
void on_pad_added_cb(GstElement* webrtc, GstPad* pad, gpointer self) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, "signal-handoffs", TRUE, nullptr);
  g_signal_connect(sink, "handoff", G_CALLBACK(on_handoff_cb), self);
  auto* pipeline = GST_BIN(gst_element_get_parent(webrtc));
  gst_bin_add(pipeline, sink);
  gst_object_unref(pipeline);
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkpad);
  gst_object_unref(sinkpad);
}

}  // namespace

WebrtcbinChannel::WebrtcbinChannel(void* gst_channel) : channel_(gst_channel) {
  auto connect = [&](const char* signal, GCallback cb) {
    handlers_.push_back(g_signal_connect(dc(channel_), signal, cb, this));
  };
  connect("on-open", G_CALLBACK(on_open_cb));
  connect("on-close", G_CALLBACK(on_close_cb));
  connect("on-message-string", G_CALLBACK(on_text_cb));
  connect("on-message-data", G_CALLBACK(on_data_cb));
  connect("on-buffered-amount-low", G_CALLBACK(on_low_cb));
}

WebrtcbinChannel::~WebrtcbinChannel() {
  for (auto id : handlers_) g_signal_handler_disconnect(dc(channel_), id);
  g_object_unref(dc(channel_));
}

std::string WebrtcbinChannel::label() const {
  gchar* label = nullptr;
  g_object_get(dc(channel_), "label", &label, nullptr);
  std::string out = label != nullptr ? label : "";
  g_free(label);
  return out;
}

bool WebrtcbinChannel::open() const {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(dc(channel_), "ready-state", &state, nullptr);
  return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

bool WebrtcbinChannel::send_text(const std::string& text) {
  GError* err = nullptr;
  const bool ok = gst_webrtc_data_channel_send_string_full(dc(channel_), text.c_str(), &err);
  if (err != nullptr) g_error_free(err);
  return ok;
}

bool WebrtcbinChannel::send_binary(const std::vector<std::uint8_t>& data) {
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* err = nullptr;
  const bool ok = gst_webrtc_data_channel_send_data_full(dc(channel_), bytes, &err);
  if (err != nullptr) g_error_free(err);
  g_bytes_unref(bytes);
  return ok;
}

std::uint64_t WebrtcbinChannel::buffered_amount() const {
  guint64 n = 0;
  g_object_get(dc(channel_), "buffered-amount", &n, nullptr);
  return n;
}

void WebrtcbinChannel::set_buffered_amount_low_threshold(std::uint64_t bytes) {
  g_object_set(dc(channel_), "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
}

void WebrtcbinChannel::close() { gst_webrtc_data_channel_close(dc(channel_)); }

bool WebrtcbinPeer::available() {
  init_once();
  GstElementFactory* f = gst_element_factory_find("webrtcbin");
  if (f == nullptr) return false;
  gst_object_unref(f);
  return true;
}

WebrtcbinPeer::WebrtcbinPeer() {
  init_once();
  pipeline_ = gst_pipeline_new(nullptr);
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  g_object_set(el(webrtc_), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  gst_bin_add(GST_BIN(pipeline_), el(webrtc_));
  // Host candidates on 127.0.0.1 only: with a local address given, the agent gathers on nothing else (and by
  // itself it would leave loopback out).
  GstWebRTCICE* ice = nullptr;
  g_object_get(el(webrtc_), "ice-agent", &ice, nullptr);
  if (ice != nullptr) {
    NiceAgent* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr)
      g_object_get(ice, "agent", &agent, nullptr);
    if (agent != nullptr) {
      NiceAddress addr;
      nice_address_init(&addr);
      nice_address_set_from_string(&addr, "127.0.0.1");
      nice_agent_add_local_address(agent, &addr);
      g_object_unref(agent);
    }
    gst_object_unref(ice);
  }
  g_signal_connect(el(webrtc_), "on-ice-candidate", G_CALLBACK(on_candidate_cb), this);
  g_signal_connect(el(webrtc_), "on-data-channel", G_CALLBACK(on_data_channel_cb), this);
  g_signal_connect(el(webrtc_), "pad-added", G_CALLBACK(on_pad_added_cb), this);
  gst_element_set_state(el(pipeline_), GST_STATE_PLAYING);
}

WebrtcbinPeer::~WebrtcbinPeer() {
  g_signal_handlers_disconnect_by_data(el(webrtc_), this);
  gst_element_set_state(el(pipeline_), GST_STATE_NULL);
  gst_object_unref(pipeline_);
}

std::optional<std::string> WebrtcbinPeer::describe(bool offer) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(el(webrtc_), offer ? "create-offer" : "create-answer", nullptr, promise);
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    gst_promise_unref(promise);
    return std::nullopt;
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  GstWebRTCSessionDescription* desc = nullptr;
  gst_structure_get(reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
  gst_promise_unref(promise);
  if (desc == nullptr) return std::nullopt;
  GstPromise* set = gst_promise_new();
  g_signal_emit_by_name(el(webrtc_), "set-local-description", desc, set);
  gst_promise_wait(set);
  gst_promise_unref(set);
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string out = text;
  g_free(text);
  gst_webrtc_session_description_free(desc);
  return out;
}

std::optional<std::string> WebrtcbinPeer::create_offer() { return describe(true); }
std::optional<std::string> WebrtcbinPeer::create_answer() { return describe(false); }

bool WebrtcbinPeer::set_remote(const std::string& sdp, bool offer) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK) return false;
  GstWebRTCSessionDescription* desc =
      gst_webrtc_session_description_new(offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(el(webrtc_), "set-remote-description", desc, promise);
  const bool ok =
      gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED &&
      (gst_promise_get_reply(promise) == nullptr || !gst_structure_has_field(gst_promise_get_reply(promise), "error"));
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(desc);
  return ok;
}

bool WebrtcbinPeer::add_receiver(const std::string& caps) {
  GstCaps* c = gst_caps_from_string(caps.c_str());
  if (c == nullptr) return false;
  GstWebRTCRTPTransceiver* t = nullptr;
  g_signal_emit_by_name(el(webrtc_), "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, c, &t);
  gst_caps_unref(c);
  if (t == nullptr) return false;
  gst_object_unref(t);
  return true;
}

bool WebrtcbinPeer::add_h264_sender(const std::string& caps) {
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  if (src == nullptr || pay == nullptr || filter == nullptr) return false;
  GstCaps* in = gst_caps_from_string(
      "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline,level=(string)3.1");
  g_object_set(src, "caps", in, "format", GST_FORMAT_TIME, "is-live", TRUE, nullptr);
  gst_caps_unref(in);
  g_object_set(pay, "mtu", 1100u, "pt", 102u, nullptr);
  GstCaps* out = gst_caps_from_string(caps.c_str());
  g_object_set(filter, "caps", out, nullptr);
  gst_caps_unref(out);
  gst_bin_add_many(GST_BIN(pipeline_), src, pay, filter, nullptr);
  if (!gst_element_link_many(src, pay, filter, nullptr)) return false;
  GstPad* srcpad = gst_element_get_static_pad(filter, "src");
  GstPad* sinkpad = gst_element_request_pad_simple(el(webrtc_), "sink_%u");
  const bool linked = sinkpad != nullptr && gst_pad_link(srcpad, sinkpad) == GST_PAD_LINK_OK;
  gst_object_unref(srcpad);
  if (sinkpad != nullptr) gst_object_unref(sinkpad);
  for (GstElement* e : {src, pay, filter}) gst_element_sync_state_with_parent(e);
  appsrc_ = src;
  return linked;
}

bool WebrtcbinPeer::push_access_unit(const std::vector<std::uint8_t>& au, std::uint64_t pts_ns) {
  if (appsrc_ == nullptr) return false;
  GstBuffer* buf = gst_buffer_new_memdup(au.data(), au.size());
  GST_BUFFER_PTS(buf) = pts_ns;
  GST_BUFFER_DTS(buf) = pts_ns;
  GstFlowReturn ret = GST_FLOW_ERROR;
  g_signal_emit_by_name(el(appsrc_), "push-buffer", buf, &ret);
  gst_buffer_unref(buf);
  return ret == GST_FLOW_OK;
}

std::optional<WebrtcbinPeer::TwccStats> WebrtcbinPeer::twcc_stats() {
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
  if (rtpbin == nullptr) return std::nullopt;
  // The bundle's one RTP session; its element's name counts up across the process.
  GstElement* session = nullptr;
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(rtpbin));
  GValue v = G_VALUE_INIT;
  while (session == nullptr && gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&v));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f != nullptr && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), "rtpsession") == 0)
      session = GST_ELEMENT(gst_object_ref(e));
    g_value_reset(&v);
  }
  g_value_unset(&v);
  gst_iterator_free(it);
  gst_object_unref(rtpbin);
  if (session == nullptr) return std::nullopt;
  GstStructure* st = nullptr;
  g_object_get(session, "twcc-stats", &st, nullptr);
  gst_object_unref(session);
  if (st == nullptr) return std::nullopt;
  TwccStats out;
  gst_structure_get_uint(st, "packets-sent", &out.packets_sent);
  gst_structure_get_uint(st, "packets-recv", &out.packets_received);
  gst_structure_get_double(st, "packet-loss-pct", &out.loss_percent);
  gst_structure_free(st);
  return out;
}

void WebrtcbinPeer::add_candidate(const std::string& line) {
  g_signal_emit_by_name(el(webrtc_), "add-ice-candidate", 0u, line.c_str());
}

std::shared_ptr<WebrtcbinChannel> WebrtcbinPeer::create_channel(const std::string& label, bool ordered,
                                                                int max_retransmits) {
  GstStructure* opts = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, ordered, nullptr);
  if (max_retransmits >= 0) gst_structure_set(opts, "max-retransmits", G_TYPE_INT, max_retransmits, nullptr);
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(el(webrtc_), "create-data-channel", label.c_str(), opts, &channel);
  gst_structure_free(opts);
  if (channel == nullptr) return nullptr;
  return std::make_shared<WebrtcbinChannel>(channel);  // the signal's reference moves into the wrapper
}

}  // namespace pontra::rtc::test
