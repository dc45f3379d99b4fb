#include "shell/pages/fake_bridge.hpp"

#include <algorithm>
#include <stdexcept>

#include "engine/rt/async.hpp"

namespace pontra::test {
namespace {

constexpr const char* kPath = "/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

rt::Awaitable<void> write_loop(std::shared_ptr<net::WsConnection> ws, rt::Receiver<net::WsMessage> rx) {
  for (;;) {
    auto next = rx.recv();
    std::optional<net::WsMessage> m = co_await std::move(next);
    if (!m) co_return;
    auto written = ws->write(std::move(*m));
    Result<void> r = co_await std::move(written);
    if (!r) co_return;
  }
}

}  // namespace

FakeBridge::FakeBridge() {
  auto listener = net::WsListener::bind_loopback(runtime_.executor());
  if (!listener) throw std::runtime_error(listener.error().message);
  url_ = "ws://127.0.0.1:" + std::to_string((*listener)->port()) + kPath;
  rt::Channel<net::WsMessage> ch;
  out_ = std::move(ch.tx);
  runtime_.spawn(serve(std::move(*listener), std::move(ch.rx)));
}

FakeBridge::~FakeBridge() {
  out_ = {};
  runtime_.stop(std::chrono::seconds(2));
}

rt::Awaitable<void> FakeBridge::serve(std::unique_ptr<net::WsListener> listener, rt::Receiver<net::WsMessage> out) {
  auto accepted = listener->accept(rt::SteadyClock::now() + std::chrono::seconds(120));
  auto socket = co_await std::move(accepted);
  if (!socket) co_return;
  auto upgrading = socket->upgrade([](std::string_view path) { return path == kPath; }, net::WsServerOptions{});
  auto upgraded = co_await std::move(upgrading);
  if (!upgraded) co_return;
  std::shared_ptr<net::WsConnection> ws = *upgraded;
  rt::Task writer = runtime_.spawn(write_loop(ws, std::move(out)));
  for (;;) {
    auto reading = ws->read();
    Result<net::WsMessage> m = co_await std::move(reading);
    if (!m) break;
    if (m->text) {
      handle(m->data);
    } else {
      std::lock_guard lock(mu_);
      texts_.emplace_back(-1, json::Value(m->data));
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void FakeBridge::handle(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed) return;
  const json::Value& req = *parsed;
  const json::Value* op_value = req.find("op");
  const std::string op = op_value && op_value->as_string() ? std::string(*op_value->as_string()) : "";
  const json::Value* id = req.find("id");
  const std::string re = id ? json::write(*id) : "null";
  std::function<void()> after_ack;
  std::string reply;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    if (op == "frame_ack") {
      ++acks_;
      after_ack = on_ack_;
    } else if (op == "dc_text") {
      const json::Value* ch = req.find("ch");
      const json::Value* data = req.find("data");
      auto msg = data && data->as_string() ? json::parse(*data->as_string()) : Result<json::Value>(json::Value());
      texts_.emplace_back(ch && ch->as_i64() ? static_cast<int>(*ch->as_i64()) : -2, msg ? *msg : json::Value());
    } else if (auto r = std::find_if(refused_.begin(), refused_.end(), [&](const auto& e) { return e.first == op; });
               r != refused_.end()) {
      reply = R"({"err":)" + json_quoted(r->second) + R"(,"re":)" + re + "}";
    } else if (op == "offer") {
      reply = R"({"ok":{"sdp":)" + json_quoted(kOfferSdp) + R"(},"re":)" + re + "}";
    } else if (op == "stats") {
      reply = R"({"ok":)" + stats_ + R"(,"re":)" + re + "}";
    } else {
      reply = R"({"ok":null,"re":)" + re + "}";
    }
    cv_.notify_all();
  }
  if (!reply.empty()) send_text(std::move(reply));
  if (after_ack) after_ack();
}

void FakeBridge::refuse(const std::string& op, std::string text) {
  std::lock_guard lock(mu_);
  std::erase_if(refused_, [&](const auto& e) { return e.first == op; });
  if (!text.empty()) refused_.emplace_back(op, std::move(text));
}

void FakeBridge::send_text(std::string text) { out_.send(net::WsMessage{true, std::move(text)}); }
void FakeBridge::send_binary(std::string bytes) { out_.send(net::WsMessage{false, std::move(bytes)}); }

void FakeBridge::dc_msg(int ch, const std::string& text) {
  send_text(R"({"ch":)" + std::to_string(ch) + R"(,"data":)" + json_quoted(text) + R"(,"ev":"dc_msg"})");
}

void FakeBridge::set_stats(std::string json_array) {
  std::lock_guard lock(mu_);
  stats_ = std::move(json_array);
}

void FakeBridge::on_ack(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_ack_ = std::move(fn);
}

template <class Pred>
bool FakeBridge::wait(std::chrono::milliseconds limit, Pred pred) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, pred);
}

std::vector<json::Value> FakeBridge::requests(const std::string& op) const {
  std::lock_guard lock(mu_);
  std::vector<json::Value> out;
  for (const json::Value& r : requests_) {
    const json::Value* o = r.find("op");
    if (o && o->as_string() && *o->as_string() == op) out.push_back(r);
  }
  return out;
}

bool FakeBridge::wait_requests(const std::string& op, std::size_t n, std::chrono::milliseconds limit) {
  const bool ok = wait(limit, [&] {
    std::size_t count = 0;
    for (const json::Value& r : requests_) {
      const json::Value* o = r.find("op");
      if (o && o->as_string() && *o->as_string() == op) ++count;
    }
    return count >= n;
  });
  return ok;
}

std::vector<json::Value> FakeBridge::dc_texts(int ch) const {
  std::lock_guard lock(mu_);
  std::vector<json::Value> out;
  for (const auto& [c, v] : texts_) {
    if (c == ch) out.push_back(v);
  }
  return out;
}

json::Value FakeBridge::wait_dc(int ch, const std::string& t, std::chrono::milliseconds limit) {
  json::Value found;
  wait(limit, [&] {
    for (const auto& entry : texts_) {
      if (entry.first != ch) continue;
      const json::Value* tag = entry.second.find("t");
      if (tag && tag->as_string() && *tag->as_string() == t) {
        found = entry.second;
        return true;
      }
    }
    return false;
  });
  return found;
}

json::Value FakeBridge::find_dc(int ch, const std::string& t) const {
  std::lock_guard lock(mu_);
  for (const auto& entry : texts_) {
    if (entry.first != ch) continue;
    const json::Value* tag = entry.second.find("t");
    if (tag && tag->as_string() && *tag->as_string() == t) return entry.second;
  }
  return json::Value();
}

bool FakeBridge::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

int FakeBridge::acks() const {
  std::lock_guard lock(mu_);
  return acks_;
}

bool FakeBridge::wait_acks(int n, std::chrono::milliseconds limit) {
  return wait(limit, [&] { return acks_ >= n; });
}

bool FakeBridge::wait_closed(std::chrono::milliseconds limit) {
  return wait(limit, [&] { return closed_; });
}

std::string json_quoted(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

void set_frame_counter(std::string& frame, std::uint16_t counter) {
  if (frame.size() < 9) return;
  std::uint32_t width = 0, height = 0;
  for (int i = 0; i < 4; ++i) {
    width |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(frame[1 + i])) << (8 * i);
    height |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(frame[5 + i])) << (8 * i);
  }
  const std::uint32_t cw = (width + 1) / 2;
  const std::uint32_t ch = (height + 1) / 2;
  if (frame.size() < 9 + width * height + 2 * cw * ch) return;
  // The blocks as the test window paints them: 16 squares of width / 40, one block in from the top and left.
  constexpr int kBits = 16, kAcross = 40;
  const std::uint32_t block = width / kAcross;
  const std::uint32_t band_end = std::min(width, (kBits + 1) * block + block / 2);
  const std::uint32_t rows_end = std::min(height, 2 * block + block / 2);
  char* y = frame.data() + 9;
  char* u = y + width * height;
  char* v = u + cw * ch;
  for (std::uint32_t row = block / 2; row < rows_end; ++row) {
    char* line = y + row * width;
    std::fill(line + block / 2, line + band_end, static_cast<char>(126));
    if (row < block || row >= 2 * block) continue;
    for (int bit = 0; bit < kBits; ++bit) {
      const bool one = (counter >> (kBits - 1 - bit)) & 1;
      std::fill(line + (1 + bit) * block, line + (2 + bit) * block, static_cast<char>(one ? 235 : 16));
    }
  }
  for (std::uint32_t row = block / 4; row < (rows_end + 1) / 2; ++row) {
    std::fill(u + row * cw + block / 4, u + row * cw + (band_end + 1) / 2, static_cast<char>(128));
    std::fill(v + row * cw + block / 4, v + row * cw + (band_end + 1) / 2, static_cast<char>(128));
  }
}

std::string pattern_frame(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t cw = (width + 1) / 2;
  const std::uint32_t ch = (height + 1) / 2;
  std::string out(9 + width * height + 2 * cw * ch, '\0');
  for (int i = 0; i < 4; ++i) {
    out[1 + i] = static_cast<char>((width >> (8 * i)) & 0xff);
    out[5 + i] = static_cast<char>((height >> (8 * i)) & 0xff);
  }
  char* y = out.data() + 9;
  char* u = y + width * height;
  char* v = u + cw * ch;
  // White: Y 235, U V 128. Red: Y 63, U 102, V 240.
  for (std::uint32_t row = 0; row < height; ++row) {
    for (std::uint32_t col = 0; col < width; ++col)
      y[row * width + col] = static_cast<char>(col < width / 2 ? 235 : 63);
  }
  for (std::uint32_t row = 0; row < ch; ++row) {
    for (std::uint32_t col = 0; col < cw; ++col) {
      const bool left = col < cw / 2;
      u[row * cw + col] = static_cast<char>(left ? 128 : 102);
      v[row * cw + col] = static_cast<char>(left ? 128 : 240);
    }
  }
  return out;
}

}  // namespace pontra::test
