#pragma once
// One visitor from several lambdas, for std::visit over the module's variants.

namespace host_app::detail {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace host_app::detail
