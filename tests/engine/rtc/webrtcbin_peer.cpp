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
