#include "core/iface.h"

namespace vesk {

namespace {
constexpr iface_op iface_null_ops[] = {iface_op_entry<&iface_close, &iface_ignore<int>>()};
}  // namespace

constinit const iface_desc iface_null_desc = iface_desc_of<iface>(0, iface_null_ops);
constinit iface iface_null = {&iface_null, nullptr, &iface_null_desc};

void iface_mute(iface* end) { end->desc = &iface_null_desc; }

iface* iface_ref(iface* end) {
  refcounter_take(end->counter);
  return end;
}

void iface_unref(iface* end) { refcounter_drop(end->counter); }

void iface_attach(iface* end, iface* new_peer) {
  // Take before drop, so that re-attaching to the same peer cannot free
  // it; and set the peer before the drop, which may run a free routine
  // that looks at this end.
  iface* old_peer = end->peer;
  iface_ref(new_peer);
  end->peer = new_peer;
  iface_unref(old_peer);
}

void iface_detach(iface* end) { iface_attach(end, &iface_null); }

void iface_attach_both(iface* a, iface* b) {
  iface_attach(a, b);
  iface_attach(b, a);
}

iface_impl iface_find_op_here(iface* end, iface_key key, iface** out_peer) {
  iface* peer = iface_ref(end->peer);
  *out_peer = peer;
  const iface_desc* desc = peer->desc;
  for (u32 i = 0; i < desc->op_count; i++) {
    if (desc->ops[i].key == key) return desc->ops[i].impl;
  }
  return nullptr;
}

iface_impl iface_find_op(iface* end, iface_key key, iface** out_peer) {
  iface* peer;
  iface_impl impl = iface_find_op_here(end, key, &peer);
  while (!impl && peer->desc->passthru != 0) {
    iface* sibling = reinterpret_cast<iface*>(reinterpret_cast<u8*>(peer) + peer->desc->passthru);
    // Hold the next object before letting go of this one, which owns the
    // sibling end.
    iface* next;
    impl = iface_find_op_here(sibling, key, &next);
    iface_unref(peer);
    peer = next;
  }
  *out_peer = peer;
  return impl;
}

void iface_close(iface* end, int status) {
  iface_send<&iface_close>(end, [](iface* peer, int why) { iface_reset(peer, why); }, status);
}

void iface_terminate(iface* end, int status) {
  // Muted first: a peer that closes back while it learns the status
  // reaches only the ignored "close".
  iface_mute(end);
  iface_close(end, status);
  iface_detach(end);
}

void iface_reset(iface* end, int status) {
  const iface_desc* desc = end->desc;
  iface_terminate(end, status);
  end->desc = desc;
}

void iface_signal(iface* end, iface_key key) {
  iface* peer;
  if (iface_impl impl = iface_find_op(end, key, &peer)) {
    auto fn = *static_cast<void (*const*)(void*)>(impl);
    fn(iface_owner(peer));
  }
  iface_unref(peer);
}

}  // namespace vesk
