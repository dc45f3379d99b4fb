#pragma once

// One visitor out of several lambdas, for std::visit over a variant: Overloaded{[](const A&) {...}, ...}.

namespace pontra::util {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace pontra::util
