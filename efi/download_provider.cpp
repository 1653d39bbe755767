#include "efi/download_provider.h"

#include "core.h"
#include "efi/globals.h"
#include "efi/image_efi.h"
#include "efi/status.h"

namespace vesk {

namespace {

// One transfer, from Start to its close. The interface has no counter of
// its own: the record lives on the running list until its close, then on
// the finished list until no call can still be inside it.
struct dl_transfer {
  iface xfer;
  u64 position;
  efi::download_data_callback data;
  efi::download_finish_callback finish;
  void* context;
  list_node link;
};

constinit list_node running = {&running, &running};
constinit list_node finished = {&finished, &finished};

int dlprot_deliver(dl_transfer* t, iochunk_handle chunk, const transfer_meta* meta);
void dlprot_close(dl_transfer* t, int status);

constexpr iface_op xfer_ops[] = {
    iface_op_entry<&transfer_deliver, &dlprot_deliver>(),
    iface_op_entry<&iface_close, &dlprot_close>(),
};
constexpr iface_desc xfer_desc = iface_desc_of<dl_transfer>(offsetof(dl_transfer, xfer), xfer_ops);

int dlprot_deliver(dl_transfer* t, iochunk_handle chunk, const transfer_meta* meta) {
  if (meta->flags & transfer_flag_absolute) t->position = 0;
  t->position += static_cast<u64>(meta->offset);
  u64 length = iochunk_len(chunk.get());
  efi::status s = t->data(t->context, chunk->data, length, t->position);
  if (s != efi::success) return rc_from_efi_status(s, errfile_efi_download);
  t->position += length;
  return 0;
}

void dlprot_close(dl_transfer* t, int status) {
  list_unlink(&t->link);
  list_insert_back(&t->link, &finished);
  // Muted first: the caller may answer the call-back with an Abort.
  iface_terminate(&t->xfer, status);
  if (t->finish) t->finish(t->context, efi_status_from_rc(status));
  efiimg_host().claim(-1);
}

// Frees the records of ended transfers; called only where no interface
// call can be inside one.
void reap() {
  while (!list_empty(&finished)) {
    list_node* node = finished.next;
    list_unlink(node);
    free(list_entry(node, dl_transfer, link));
  }
}

dl_transfer* find_running(void* token) {
  list_for_each(node, &running) {
    dl_transfer* t = list_entry(node, dl_transfer, link);
    if (t == token) return t;
  }
  return nullptr;
}

efi::status EFIAPI dlprot_start(efi::download_protocol*, const char* url,
                                efi::download_data_callback data,
                                efi::download_finish_callback finish, void* context,
                                void** token) {
  reap();
  if (!url || !data || !token) return efi::invalid_parameter;
  auto* t = static_cast<dl_transfer*>(malloc_zeroed(sizeof(dl_transfer)));
  if (!t) return efi::out_of_resources;
  iface_init(&t->xfer, &xfer_desc, nullptr);
  list_init(&t->link);
  t->data = data;
  t->finish = finish;
  t->context = context;
  // On the list before the open: an opener may close at once.
  list_insert_back(&t->link, &running);
  efiimg_host().claim(+1);
  int rc = opener_open(&t->xfer, open_target::uri_text(url));
  if (rc != 0) {
    if (find_running(t)) {
      list_unlink(&t->link);
      iface_terminate(&t->xfer, rc);
      efiimg_host().claim(-1);
      free(t);
    }
    // Else it closed itself (with its call-back): it is on the finished
    // list.
    reap();
    return efi_status_from_rc(rc);
  }
  *token = t;
  return efi::success;
}

efi::status EFIAPI dlprot_abort(efi::download_protocol*, void* token, efi::status result) {
  // A token of a transfer that has ended (or never was) changes nothing.
  dl_transfer* t = find_running(token);
  if (t) dlprot_close(t, rc_from_efi_status(result, errfile_efi_download));
  reap();
  return efi::success;
}

efi::status EFIAPI dlprot_poll(efi::download_protocol*) {
  bgproc_run_next();
  reap();
  return efi::success;
}

constinit efi::download_protocol protocol = {dlprot_start, dlprot_abort, dlprot_poll};

}  // namespace

efi::download_protocol* dlprot_interface() { return &protocol; }

int dlprot_install(efi::handle h) {
  efi::handle handle = h;
  efi::status s = efi::bs()->install_multiple_protocol_interfaces(
      &handle, &efi::download_protocol_guid, &protocol, static_cast<const efi::guid*>(nullptr));
  return rc_from_efi_status(s, errfile_efi_download);
}

void dlprot_uninstall(efi::handle h) {
  (void)efi::bs()->uninstall_multiple_protocol_interfaces(
      h, &efi::download_protocol_guid, &protocol,
      static_cast<const efi::guid*>(nullptr));  // a static record: nothing to undo
  while (!list_empty(&running)) {
    dl_transfer* t = list_entry(running.next, dl_transfer, link);
    t->finish = nullptr;
    dlprot_close(t, error_code(errnum::ecanceled, errfile_efi_download));
  }
  reap();
}

}  // namespace vesk
