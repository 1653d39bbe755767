// Block-device operations that a data source may answer (a SAN target or
// a file system over images reads blocks through them).
#pragma once

#include "core/iface.h"
#include "core/types.h"

namespace vesk {

// Default: an EOPNOTSUPP class error.
[[nodiscard]] int blockdev_read_capacity(iface* end, iface* data);
[[nodiscard]] int blockdev_read(iface* end, iface* data, u64 block, u32 count, void* buffer, u64 length);
[[nodiscard]] int blockdev_describe(iface* end, void* first, void* second);

}  // namespace vesk
