// Holders of references on reference-counted objects.
//
// A `refptr<T>` holds one reference on a T, or nothing. Copying it takes a
// reference, destroying it drops its one, moving it hands the reference
// over; so the holder's construction and release are the only places
// where a count changes.
//
//   refptr<uri_parts> uri = adopt_ref(uri_from_text(text));  // the creation reference
//   refptr<network_device> held(dev);                          // a new reference
//   entry->dev = held;                                         // one more
//
// The counter is found through `ref_counter_of(T*)`: by default the
// object's member `refcnt`; a type whose counter lives elsewhere declares
// its own overload next to it (found by argument-dependent lookup).
//
// A holder is one pointer, and all-zero bytes are the empty holder, so a
// holder may be a member of a record that malloc_zeroed hands out and
// that is never constructed. Such a record's release routine resets its
// holders before it frees the record, as no destructor runs there. An
// empty holder is a constant: `constinit refptr<T> x;` at namespace scope
// needs `[[clang::no_destroy]]` as well, since nothing runs exit-time
// destructors on the firmware.
#pragma once

#include "core/refcount.h"
#include "core/types.h"

namespace vesk {

// The counter of an object with a `refcnt` member.
template <class T>
refcounter* ref_counter_of(T* object) {
  return &object->refcnt;
}
// A bare counter stands for the object it heads (the owner of a
// download, say).
inline refcounter* ref_counter_of(refcounter* counter) { return counter; }

template <class T>
class refptr {
 public:
  constexpr refptr() = default;
  constexpr refptr(decltype(nullptr)) {}
  // Takes a new reference on the object (none for none).
  explicit refptr(T* object) : object_(object) { take(object_); }
  refptr(const refptr& other) : object_(other.object_) { take(object_); }
  refptr(refptr&& other) : object_(other.release()) {}
  ~refptr() { drop(object_); }

  refptr& operator=(const refptr& other) {
    // Taken before the old one is dropped, so assigning a holder of the
    // same object never frees it.
    take(other.object_);
    reset_to(other.object_);
    return *this;
  }
  refptr& operator=(refptr&& other) {
    if (this != &other) reset_to(other.release());
    return *this;
  }
  refptr& operator=(decltype(nullptr)) {
    reset();
    return *this;
  }

  // Holds the object's creation reference (or the one reference the
  // caller owns) without taking another.
  [[nodiscard]] static refptr adopt(T* object) {
    refptr held;
    held.object_ = object;
    return held;
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Hands the reference on: the result holds it, this holder is empty.
  [[nodiscard]] refptr take() { return adopt(release()); }
  // Hands the reference out: the caller now owns it, the holder is empty.
  [[nodiscard]] T* release() {
    T* object = object_;
    object_ = nullptr;
    return object;
  }
  // Drops the reference it holds (which may free the object).
  void reset() { reset_to(nullptr); }

 private:
  static void take(T* object) {
    if (object) refcounter_take(ref_counter_of(object));
  }
  static void drop(T* object) {
    if (object) refcounter_drop(ref_counter_of(object));
  }
  // The holder is changed before the old reference goes, as its release
  // may run code that looks at the holder.
  void reset_to(T* object) {
    T* old = object_;
    object_ = object;
    drop(old);
  }

  T* object_ = nullptr;
};

template <class T>
bool operator==(const refptr<T>& held, const T* object) {
  return held.get() == object;
}
template <class T>
bool operator==(const refptr<T>& held, decltype(nullptr)) {
  return !held;
}

// A holder of the caller's reference, usually an object's creation one.
template <class T>
[[nodiscard]] refptr<T> adopt_ref(T* object) {
  return refptr<T>::adopt(object);
}

}  // namespace vesk
