#include "command_fixture.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "engine/util/json.hpp"

namespace pontra::test {
namespace {

class Envelope final : public ui::ReplySink {
 public:
  void deliver(std::string envelope) override {
    std::lock_guard lock(mu_);
    text_ = std::move(envelope);
    cv_.notify_all();
  }
  std::string wait() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return text_.has_value(); })) return "<no answer>";
    return *text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> text_;
};

}  // namespace

CommandTest::CommandTest() : app_(std::make_unique<app::App>(std::vector<std::string>{"pontra"}, app_context_)) {
  app_->manage(
      std::make_unique<app::AppState>(dir_.path(), trust::TrustStore(dir_.path()), config::Config{}, std::nullopt));
  app_->start_runtime(1);
  commands::Registry reg(table_, context());
  commands::register_commands(reg);
  EXPECT_TRUE(reg.finish());
}

std::string CommandTest::call_in(ui::CommandTable& table, ui::Invocation invocation) {
  const ui::Command* command = table.find(invocation.command);
  if (!command) return "<not registered>";
  auto sink = std::make_shared<Envelope>();
  (*command)(std::move(invocation), ui::Responder(sink));
  return sink->wait();
}

std::string CommandTest::call(std::string_view name, std::string_view args_json) {
  ui::Invocation inv;
  inv.window = "main";
  inv.command = std::string(name);
  auto args = json::parse(args_json);
  EXPECT_TRUE(args) << args_json;
  inv.args = args ? *args : json::Value::object();
  return call_in(table_, std::move(inv));
}

std::string CommandTest::call_raw(std::string_view name, std::string body) {
  ui::Invocation inv;
  inv.window = "main";
  inv.command = std::string(name);
  inv.args = json::Value::object();
  inv.raw = true;
  inv.body = std::move(body);
  return call_in(table_, std::move(inv));
}

}  // namespace pontra::test
