// Socket addresses as text, through the codec of each family.
#include "core/errfile.h"
#include "core/errors.h"
#include "core/socket_address.h"

namespace vesk {

const char* sockaddr_format(const socket_address* address) {
  for (const socket_address_codec& codec : socket_address_codecs)
    if (codec.family == address->family) return codec.to_text(address);
  return nullptr;
}

int sockaddr_parse(const char* text, socket_address* address) {
  for (const socket_address_codec& codec : socket_address_codecs) {
    // Table order decides when several codecs would accept the text. The family is set only on
    // success, and a codec's own error is replaced by the invalid-argument one below.
    if (codec.from_text(text, address) == 0) {
      address->family = codec.family;
      return 0;
    }
  }
  return error_code(errnum::einval, errfile_socket);
}

}  // namespace vesk
