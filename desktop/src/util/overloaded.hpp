#pragma once
// The usual visitor built from lambdas, one per case of a variant.

namespace shotharbor::util {

template <class... Cases>
struct Overloaded : Cases... {
  using Cases::operator()...;
};

}  // namespace shotharbor::util
