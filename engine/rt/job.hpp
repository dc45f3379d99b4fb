#pragma once

// A move-only `void()` callable: jobs often own a one-shot sender or a receiver, which std::function cannot hold.

#include <memory>
#include <type_traits>
#include <utility>

namespace pontra::rt {

class Job {
 public:
  Job() = default;
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Job> && std::is_invocable_r_v<void, std::decay_t<F>&>) Job(F&& f)
      : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  void operator()() { impl_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    template <class G>
    explicit Impl(G&& g) : f(std::forward<G>(g)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace pontra::rt
