// Object interfaces: pairs of linked ends through which one object sends
// operations to another without knowing its type.
//
// An operation is a generic function whose first parameter is the sending
// end, e.g.
//
//   size_t transfer_window(iface* end);
//
// Its body follows the sending pattern: look the operation up in the
// peer's descriptor (following pass-through), call the peer's
// implementation with the peer's owner object, or run the default:
//
//   size_t transfer_window(iface* end) {
//     return iface_send<&transfer_window>(end, [](iface*) -> size_t { return 0; });
//   }
//
// An object type lists what it implements in a constant table, one
// `iface_op_entry<&generic, &implementation>()` per operation; the
// implementation takes the owner object in place of the end and must
// otherwise have the generic function's exact signature:
//
//   size_t my_window(my_object* self);
//   constexpr iface_op my_ops[] = {iface_op_entry<&transfer_window, &my_window>()};
//   constexpr iface_desc my_desc = iface_desc_of<my_object>(offsetof(my_object, xfer), my_ops);
//
// The key of an operation is derived from the generic function alone, so
// every generic function must be a distinct, non-inline function.
#pragma once

#include "core/refcount.h"
#include "core/types.h"

namespace vesk {

struct iface;
struct iface_desc;

// The identity of a generic operation: see iface_key_of.
struct iface_key {
  const void* id;
  constexpr bool operator==(const iface_key&) const = default;
};

// A type-erased implementation: the address of a constant that holds a
// pointer to R (*)(void* owner, Args...) for the operation's R and Args.
using iface_impl = const void*;

struct iface_op {
  iface_key key;
  iface_impl impl;
};

struct iface_desc {
  // Offset of the end inside its owner object.
  u64 offset;
  u32 op_count;
  const iface_op* ops;
  // From this end to the sibling end of the same object through which
  // operations it does not implement pass on; 0 = none.
  i64 passthru;
};

// One end of a link, embedded in its owner object. `peer` is never none:
// a detached end points at iface_null. `counter` is the owner's counter,
// none for a static owner.
struct iface {
  iface* peer;
  refcounter* counter;
  const iface_desc* desc;
};
static_assert(__is_standard_layout(iface) && __is_standard_layout(iface_desc));

// The end every detached end points at; its peer is itself.
extern constinit iface iface_null;
// Implements only "close", by ignoring it; installed on muted ends.
extern constinit const iface_desc iface_null_desc;

namespace iface_detail {

template <typename F>
struct generic_traits {
  static constexpr bool valid = false;
};

template <typename F>
struct impl_traits {
  static constexpr bool valid = false;
};

template <typename R, typename Owner, typename... Args>
struct impl_traits<R (*)(Owner*, Args...)> {
  static constexpr bool valid = true;
  using thunk = R (*)(void*, Args...);
  // Calls through a pointer of the generic thunk type, so that no call
  // goes through a function pointer of the wrong type.
  template <auto Impl>
  static R call(void* owner, Args... args) {
    return Impl(static_cast<Owner*>(owner), static_cast<Args&&>(args)...);
  }
};

// One constant per generic operation; its address is the operation's key.
template <auto Generic>
inline constexpr decltype(Generic) key_slot = Generic;

// One constant per implementation, holding its thunk.
template <auto Impl>
inline constexpr typename impl_traits<decltype(Impl)>::thunk impl_slot =
    &impl_traits<decltype(Impl)>::template call<Impl>;

}  // namespace iface_detail

// The key of a generic operation R (*)(iface* end, Args...).
template <auto Generic>
constexpr iface_key iface_key_of() {
  static_assert(iface_detail::generic_traits<decltype(Generic)>::valid,
                "a generic operation takes the sending end (iface*) first");
  return iface_key{&iface_detail::key_slot<Generic>};
}

// The key of an operation that takes no arguments and returns nothing,
// for iface_signal.
template <auto Generic>
constexpr iface_key iface_signal_key() {
  static_assert(__is_same(decltype(Generic), void (*)(iface*)),
                "a signal takes no arguments and returns nothing");
  return iface_key_of<Generic>();
}

// An operation-table entry: `Impl` answers `Generic` for its owner type.
template <auto Generic, auto Impl>
constexpr iface_op iface_op_entry() {
  using generic = iface_detail::generic_traits<decltype(Generic)>;
  using impl = iface_detail::impl_traits<decltype(Impl)>;
  static_assert(generic::valid, "a generic operation takes the sending end (iface*) first");
  static_assert(impl::valid, "an implementation takes its owner object (pointer) first");
  if constexpr (generic::valid && impl::valid) {
    static_assert(__is_same(typename generic::thunk, typename impl::thunk),
                  "the implementation's signature differs from the operation's");
  }
  return iface_op{iface_key_of<Generic>(), &iface_detail::impl_slot<Impl>};
}

// An implementation that does nothing, for any operation that returns
// nothing: iface_op_entry<&iface_close, &iface_ignore<int>>().
template <typename... Args>
void iface_ignore(void*, Args...) {}

// A descriptor for the end at `offset` inside `Owner`.
template <typename Owner, size_t N>
constexpr iface_desc iface_desc_of(size_t offset, const iface_op (&ops)[N], i64 passthru = 0) {
  static_assert(__is_standard_layout(Owner), "owners are found by offset");
  return iface_desc{offset, static_cast<u32>(N), ops, passthru};
}
template <typename Owner>
constexpr iface_desc iface_desc_of(size_t offset, i64 passthru = 0) {
  static_assert(__is_standard_layout(Owner), "owners are found by offset");
  return iface_desc{offset, 0, nullptr, passthru};
}
// The pass-through offset from the end at `from` to the end at `to`.
constexpr i64 iface_passthru(size_t from, size_t to) {
  return static_cast<i64>(to) - static_cast<i64>(from);
}

// A detached end of an owner with `counter` (none for a static owner).
inline void iface_init(iface* end, const iface_desc* desc, refcounter* counter) {
  end->peer = &iface_null;
  end->counter = counter;
  end->desc = desc;
}

inline void* iface_owner(iface* end) {
  return reinterpret_cast<u8*>(end) - end->desc->offset;
}

void iface_mute(iface* end);
iface* iface_ref(iface* end);
void iface_unref(iface* end);
void iface_attach(iface* end, iface* new_peer);
void iface_detach(iface* end);
void iface_attach_both(iface* a, iface* b);

// Both report the end that answered (or the last one asked) in
// `*out_peer` with a reference taken on its owner; the caller must
// iface_unref it. iface_find_op_here asks only the direct peer.
iface_impl iface_find_op_here(iface* end, iface_key key, iface** out_peer);
iface_impl iface_find_op(iface* end, iface_key key, iface** out_peer);

// The generic "close"; by default the peer is reset with the status.
void iface_close(iface* end, int status);
// Shuts the end down for good: muted, the peer told, detached.
void iface_terminate(iface* end, int status);
// iface_terminate that gives the end back its own descriptor afterwards.
void iface_reset(iface* end, int status);
// Sends an operation without arguments or result, if the peer has it.
void iface_signal(iface* end, iface_key key);

namespace iface_detail {

template <typename R, typename... Args>
struct generic_traits<R (*)(iface*, Args...)> {
  static constexpr bool valid = true;
  using thunk = R (*)(void*, Args...);

  // Calls an implementation found for this operation.
  static R call(iface_impl impl, iface* peer, Args... args) {
    thunk fn = *static_cast<const thunk*>(impl);
    return fn(iface_owner(peer), static_cast<Args&&>(args)...);
  }

  template <typename Fallback>
  static R send(iface_key key, iface* end, Fallback& fallback, Args... args) {
    iface* peer;
    iface_impl impl = iface_find_op(end, key, &peer);
    // The reference on the peer keeps the receiver alive while it runs,
    // even if it drops the last other reference to itself.
    if constexpr (__is_same(R, void)) {
      if (impl) {
        call(impl, peer, static_cast<Args&&>(args)...);
      } else {
        fallback(peer, static_cast<Args&&>(args)...);
      }
      iface_unref(peer);
    } else {
      R result = impl ? call(impl, peer, static_cast<Args&&>(args)...)
                      : fallback(peer, static_cast<Args&&>(args)...);
      iface_unref(peer);
      return result;
    }
  }
};

}  // namespace iface_detail

// The sending pattern of a generic operation: the peer's implementation
// (through pass-through) or `fallback (peer end, args...)`.
template <auto Generic, typename Fallback, typename... Passed>
decltype(auto) iface_send(iface* end, Fallback fallback, Passed&&... args) {
  return iface_detail::generic_traits<decltype(Generic)>::send(
      iface_key_of<Generic>(), end, fallback, static_cast<Passed&&>(args)...);
}

// Calls an implementation that iface_find_op_here or iface_find_op found
// for `Generic`, with the owner of the reported peer.
template <auto Generic, typename... Passed>
decltype(auto) iface_call(iface_impl impl, iface* peer, Passed&&... args) {
  return iface_detail::generic_traits<decltype(Generic)>::call(impl, peer,
                                                               static_cast<Passed&&>(args)...);
}

}  // namespace vesk
