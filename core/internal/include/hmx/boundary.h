// The boundary of a public C function: no exception crosses it.
//
//   int QLIBCFileSetKeyValue(...) {
//     ...argument checks...
//     return hmx::Boundary(kSrc, __LINE__, [&] { return SetKeyValue(path, key, value, format); });
//   }
//
// The callable's result is returned; when it throws std::bad_alloc, ERR_OUT_OF_MEMORY is recorded
// with the caller's source name and line and `failed` is returned instead (-1 by default, or the
// value given, such as nullptr for a function that returns a pointer).
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "qlibc/error.h"

namespace hmx {

template <typename F, typename R = std::invoke_result_t<F &>>
R Boundary(const char *src, int line, F &&body, std::type_identity_t<R> failed = R(-1)) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    QLIBCErrorSetAt(ERR_OUT_OF_MEMORY, src, line);
    return failed;
  }
}

// For functions without a result: false when the body ran out of memory (recorded as above).
template <typename F>
bool BoundaryVoid(const char *src, int line, F &&body) noexcept {
  try {
    body();
    return true;
  } catch (const std::bad_alloc &) {
    QLIBCErrorSetAt(ERR_OUT_OF_MEMORY, src, line);
    return false;
  }
}

}  // namespace hmx
