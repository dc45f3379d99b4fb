#include "engine/modules/runners.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/modules/events.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::modules {
namespace {

// Lines from the reader thread to the module thread: the reader waits while the queue is full, the module thread
// waits at most one poll step for a line.
class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False once the receiver has gone.
  bool push(std::string line) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return receiver_gone_ || queue_.size() < capacity_; });
    if (receiver_gone_) return false;
    queue_.push_back(std::move(line));
    ready_.notify_one();
    return true;
  }
  void close_sender() {
    std::lock_guard lock(mu_);
    sender_done_ = true;
    ready_.notify_one();
  }
  void close_receiver() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    queue_.clear();
    room_.notify_all();
  }

  enum class Pop { line, empty, closed };
  Pop pop_for(std::chrono::milliseconds wait, std::string& out) {
    std::unique_lock lock(mu_);
    ready_.wait_for(lock, wait, [&] { return !queue_.empty() || sender_done_; });
    if (!queue_.empty()) {
      out = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_one();
      return Pop::line;
    }
    return sender_done_ ? Pop::closed : Pop::empty;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::string> queue_;
  std::size_t capacity_;
  bool sender_done_ = false;
  bool receiver_gone_ = false;
};

// Reads the pipe through an 8 KiB buffer and queues its lines until the end, a read error, a line that is not
// UTF-8 or is longer than `max_line`, or the receiver's end.
void read_lines(util::UniqueFd pipe, LineQueue& queue, std::size_t max_line) {
  std::array<char, 8192> buf{};
  std::string pending;
  auto deliver = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > max_line || !util::is_valid_utf8(line)) return false;
    return queue.push(std::move(line));
  };
  for (;;) {
    const ssize_t n = ::read(pipe.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 && !pending.empty()) deliver(std::move(pending));
      break;
    }
    bool stop = false;
    std::size_t from = 0;
    const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    for (;;) {
      const auto lf = chunk.find('\n', from);
      if (lf == std::string_view::npos) break;
      pending.append(chunk.substr(from, lf - from));
      from = lf + 1;
      if (!deliver(std::exchange(pending, {}))) {
        stop = true;
        break;
      }
    }
    if (stop) break;
    pending.append(chunk.substr(from));
    // The carriage return of a line still to come may be in `pending`; one byte more is allowed for it.
    if (pending.size() > max_line + 1) break;
  }
  queue.close_sender();
}

Result<util::ChildProcess> start(const std::string& program, const std::vector<std::string>& args) {
  util::ChildSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.in = util::ChildStdio::null;
  spec.out = util::ChildStdio::pipe;
  spec.err = util::ChildStdio::null;
  return util::ChildProcess::start(spec);
}

}  // namespace

Result<void> run_command_lines(const std::string& program, const std::vector<std::string>& args, const ModuleCtx& ctx,
                               bool& saw_output, LineRecords& records, const RunnerLimits& limits) {
  auto child = start(program, args);
  if (!child) return fail(child.error());
  auto queue = std::make_shared<LineQueue>(limits.queued_lines);
  std::thread reader([queue, pipe = std::move(child->stdout_pipe()), max = limits.max_line]() mutable {
    read_lines(std::move(pipe), *queue, max);
  });

  Result<void> result;
  for (;;) {
    if (ctx.cancelled()) {
      result = fail("cancelled");
      break;
    }
    if (ctx.clock->now() >= ctx.deadline) {
      result = fail("timeout");
      break;
    }
    std::string line;
    const auto got = queue->pop_for(limits.poll, line);
    if (got == LineQueue::Pop::closed) break;
    if (got == LineQueue::Pop::line) {
      saw_output = true;
      records.push_back(journal_json_record(line));
    }
  }
  // Whatever ended the loop: a program that closed its output but still runs is stopped here.
  child->kill();
  queue->close_receiver();
  reader.join();
  return result;
}

Result<std::string> run_command_output(const std::string& program, const std::vector<std::string>& args,
                                       const ModuleCtx& ctx, const RunnerLimits& limits) {
  auto child = start(program, args);
  if (!child) return fail(child.error());
  // The reader owns the pipe and is left to finish on its own after a cancel or timeout: the killed program's
  // pipe closes, and it ends.
  std::promise<std::vector<std::uint8_t>> bytes_promise;
  auto bytes = bytes_promise.get_future();
  std::thread([p = std::move(bytes_promise), pipe = std::move(child->stdout_pipe()),
               max = limits.max_output]() mutable {
    p.set_value(util::read_fd_capped(std::move(pipe), max));
  }).detach();

  if (ctx.cancelled()) return fail("cancelled");  // the handle kills and reaps the program on return
  for (;;) {
    if (ctx.clock->now() >= ctx.deadline) return fail("timeout");
    if (const auto status = child->try_wait()) {
      if (*status == -1) return fail(std::string(std::strerror(ECHILD)), ECHILD);
      // The output is complete once every holder of the pipe has closed it; a descendant left running with it
      // is waited for only as long as the context allows.
      while (bytes.wait_for(limits.poll) != std::future_status::ready) {
        if (ctx.cancelled()) return fail("cancelled");
        if (ctx.clock->now() >= ctx.deadline) return fail("timeout");
      }
      const auto out = bytes.get();
      return util::utf8_lossy(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
    }
    std::this_thread::sleep_for(limits.poll);
    if (ctx.cancelled()) return fail("cancelled");
  }
}

}  // namespace pontra::modules
