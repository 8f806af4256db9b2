// Owners of the C containers SzList and SzHash for the project's C++ code.
//
//   hmx::SzListOwner names(512);                     // QLIBCSzListAlloc(512); null when it failed
//   if (!names || QLIBCFileEnumSection(path, names.addr()) < 0) return -1;
//   for (int i = 0; i < names.count(); ++i) use(QLIBCSzListGet(names.get(), i));
//
// Operations that may grow a container take its handle by address: pass addr(); the owner keeps
// whatever block the operation leaves there and frees it when it goes.
#pragma once

#include <type_traits>
#include <utility>

#include "qlibc/szlist.h"

namespace hmx {

template <typename T, T *(*Alloc)(int), void (*Free)(T *)>
class SzOwner {
 public:
  explicit SzOwner(int size) : p_(Alloc(size)) {}
  // Takes over a container allocated elsewhere (may be null).
  static SzOwner Adopt(T *p) { return SzOwner(p, 0); }
  ~SzOwner() { Free(p_); }
  SzOwner(SzOwner &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  SzOwner &operator=(SzOwner &&o) noexcept {
    if (this != &o) {
      Free(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  SzOwner(const SzOwner &) = delete;
  SzOwner &operator=(const SzOwner &) = delete;

  T *get() const { return p_; }
  T **addr() { return &p_; }
  T *operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Texts of a list, keys of a hash; 0 without a container.
  int count() const {
    if (p_ == nullptr) return 0;
    if constexpr (std::is_same_v<T, SzHash>) {
      return static_cast<int>(p_->keyCount);
    } else {
      return static_cast<int>(p_->count);
    }
  }
  T *release() { return std::exchange(p_, nullptr); }

 private:
  SzOwner(T *p, int) : p_(p) {}
  T *p_;
};

using SzListOwner = SzOwner<SzList, QLIBCSzListAlloc, QLIBCSzListFree>;
using SzHashOwner = SzOwner<SzHash, QLIBCSzHashAlloc, QLIBCSzHashFree>;

}  // namespace hmx
