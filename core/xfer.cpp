// The generic data-transfer operations and their defaults.
#include "core/xfer.h"

#include "core/errfile.h"
#include "core/errors.h"
#include "core/open.h"
#include "core/string.h"

namespace vesk {

int transfer_deliver(iface* end, iochunk_handle chunk, const transfer_meta* meta) {
  return iface_send<&transfer_deliver>(
      end,
      [](iface*, iochunk_handle lost, const transfer_meta*) {
        // Nobody takes the buffer; the handle frees it.
        (void)lost;
        return error_code(errnum::epipe, errfile_xfer);
      },
      chunk.take(), meta);
}

u64 transfer_window(iface* end) {
  return iface_send<&transfer_window>(end, [](iface*) { return ~u64{0}; });
}

iochunk_handle transfer_alloc_chunk(iface* end, u64 length) {
  return iface_send<&transfer_alloc_chunk>(
      end, [](iface*, u64 len) { return iochunk_new(static_cast<size_t>(len)); }, length);
}

void transfer_window_changed(iface* end) {
  iface_signal(end, iface_signal_key<&transfer_window_changed>());
}

namespace {

// The descriptor of the temporary end that holds a peer while it is
// reopened; it answers nothing.
struct redirect_holder {
  iface end;
};
constexpr iface_desc redirect_holder_desc = iface_desc_of<redirect_holder>(0);

}  // namespace

int transfer_redirect(iface* end, const open_target& target) {
  iface* peer;
  // Asked of the direct peer only: an object in the middle that does not
  // redirect is itself the one to be reopened.
  iface_impl impl = iface_find_op_here(end, iface_key_of<&transfer_redirect>(), &peer);
  if (impl) {
    int rc = iface_call<&transfer_redirect>(impl, peer, target);
    iface_unref(peer);
    return rc;
  }

  // A detached end has nobody to reopen; opening on the null end would
  // link the shared null end to the new object and keep that alive for
  // good.
  if (peer == &iface_null) {
    iface_unref(peer);
    return error_code(errnum::epipe, errfile_xfer);
  }

  // The holder keeps the peer alive while its links are torn down and
  // rebuilt, and lets the peer's own object hear of the new window.
  redirect_holder holder;
  iface_init(&holder.end, &redirect_holder_desc, nullptr);
  iface_attach(&holder.end, peer);
  iface_unref(peer);

  int rc = opener_reopen(peer, target);
  if (rc == 0) {
    transfer_window_changed(peer);
    transfer_window_changed(&holder.end);
  } else {
    // The peer lost its old partner and gained no new one: nothing would
    // ever end it, so it hears the failure itself.
    iface_close(&holder.end, rc);
  }
  iface_detach(&holder.end);
  return rc;
}

databuf* databuf_find(iface* end) {
  iface* buffer_peer;
  iface* deliver_peer;
  iface_impl impl = iface_find_op(end, iface_key_of<&databuf_find>(), &buffer_peer);
  // The deliver lookup is made for the end it reaches, whether or not an
  // implementation sits there.
  (void)iface_find_op(end, iface_key_of<&transfer_deliver>(), &deliver_peer);
  // Only the object that would also receive the deliveries may hand out
  // its buffer; anything else would be written behind the receiver's back.
  databuf* buffer = nullptr;
  if (impl && buffer_peer == deliver_peer)
    buffer = iface_call<&databuf_find>(impl, buffer_peer);
  iface_unref(deliver_peer);
  iface_unref(buffer_peer);
  return buffer;
}

int transfer_deliver_plain(iface* end, iochunk_handle chunk) {
  return transfer_deliver(end, chunk.take(), &transfer_meta_empty);
}

int transfer_deliver_copy_meta(iface* end, const void* data, u64 length, const transfer_meta* meta) {
  iochunk_handle chunk = transfer_alloc_chunk(end, length);
  if (!chunk) return error_code(errnum::enomem, errfile_xfer);
  if (length) memcpy(iochunk_put(chunk.get(), static_cast<size_t>(length)), data, static_cast<size_t>(length));
  return transfer_deliver(end, chunk.take(), meta);
}

int transfer_deliver_copy(iface* end, const void* data, u64 length) {
  return transfer_deliver_copy_meta(end, data, length, &transfer_meta_empty);
}

int transfer_seek(iface* end, i64 offset) {
  iochunk_handle chunk = transfer_alloc_chunk(end, 0);
  if (!chunk) return error_code(errnum::enomem, errfile_xfer);
  transfer_meta meta = {};
  meta.flags = transfer_flag_absolute;
  meta.offset = offset;
  return transfer_deliver(end, chunk.take(), &meta);
}

}  // namespace vesk
