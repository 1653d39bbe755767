// The block-device operations and their defaults.
#include "core/blockdev.h"

#include "core/errfile.h"
#include "core/errors.h"

namespace vesk {

// The function's own address identifies the operation to iface_send; the lambda is the default
// answer.
int blockdev_read_capacity(iface* end, iface* data) {
  return iface_send<&blockdev_read_capacity>(
      end, [](iface*, iface*) { return error_code(errnum::eopnotsupp, errfile_xfer); }, data);
}

int blockdev_read(iface* end, iface* data, u64 block, u32 count, void* buffer, u64 length) {
  // The default takes the same parameters as the operation and leaves the buffer untouched.
  return iface_send<&blockdev_read>(
      end,
      [](iface*, iface*, u64, u32, void*, u64) { return error_code(errnum::eopnotsupp, errfile_xfer); },
      data, block, count, buffer, length);
}

int blockdev_describe(iface* end, void* first, void* second) {
  // All three defaults return the same error code, so it does not tell which operation went
  // unanswered.
  return iface_send<&blockdev_describe>(
      end, [](iface*, void*, void*) { return error_code(errnum::eopnotsupp, errfile_xfer); },
      first, second);
}

}  // namespace vesk
