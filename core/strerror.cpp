// Error codes to text.
#include "core/errors.h"
#include "core/format.h"

namespace vesk {

namespace {

constexpr size_t strerror_size = 64;
constinit char strerror_buffer[strerror_size];

const error_message* find_row(u32 code) {
  for (const error_message& row : error_messages)
    if (static_cast<u32>(row.code) == code) return &row;
  return nullptr;
}

}  // namespace

const char* strerror(int code) {
  u32 positive = error_positive(code);
  const error_message* row = find_row(positive);
  // A non-zero code whose generic part is 0 is no error code of ours (a
  // script's exit value, say); falling back to its generic part would call
  // it "Operation completed successfully".
  u32 generic = error_generic_part(positive);
  if (!row && generic != 0) row = find_row(generic);
  if (row) {
    snprintf(strerror_buffer, strerror_size, "%s (%s/%08x)", row->text, error_help_address, positive);
  } else {
    snprintf(strerror_buffer, strerror_size, "Error %#08x (%s/%08x)", positive, error_help_address,
             positive);
  }
  return strerror_buffer;
}

}  // namespace vesk
