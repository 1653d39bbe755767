// The EAPOL frame handler.
#include "net/eapol.h"

#include "core.h"
#include "net/frame.h"

namespace vesk {

namespace {

enum : size_t { eapol_version = 0, eapol_type = 1 };

// The address length is 0, so there is nothing to format and the argument is ignored.
const char* eapol_address_text(const void*) { return "<EAPOL>"; }

int eapol_receive(iochunk_handle chunk, network_device* dev, const void* ll_dest, const void* ll_source,
                  u32 ll_flags) {
  if (iochunk_len(chunk.get()) < eapol_header_length) return error_code(errnum::einval, errfile_eapol);
  // Read before the pull, which moves the start of the data past the header.
  u8 type = chunk->data[eapol_type];
  for (const eapol_handler& handler : eapol_handlers) {
    if (handler.type != type) continue;
    iochunk_pull(chunk.get(), eapol_header_length);
    return handler.receive(chunk.take(), dev, ll_dest, ll_source, ll_flags);
  }
  // Only the low five bits of the type go into the error: type 0x25 is reported as 5.
  return error_code(errnum::enotsup, errfile_eapol, type & 0x1f);
}

}  // namespace

constinit const frame_handler eapol_frame_handler = {
    .name = "EAPOL",
    .receive = eapol_receive,
    .address_text = eapol_address_text,
    .protocol = be16::from_host(0x888e),
    .address_length = 0,
};

}  // namespace vesk
