// Line collection.
#include "core/line_collector.h"

#include "core/errfile.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/string.h"

namespace vesk {

int line_collector_append(line_collector* collector, const void* data, u64 length) {
  const char* bytes = static_cast<const char*>(data);
  const char* newline = static_cast<const char*>(memchr(bytes, '\n', length));
  u64 take = newline ? static_cast<u64>(newline - bytes) + 1 : length;
  // A 0 byte ends each stored line, so one inside the data would make line_collector_line see a
  // false line end. The check covers just the bytes to be taken and runs before the collector
  // changes.
  if (memchr(bytes, 0, take)) return error_code(errnum::einval, errfile_linebuf);

  // The extra byte is for the terminator, which length leaves out. If this fails, the collector
  // still owns its old text.
  char* text = static_cast<char*>(realloc(collector->text, collector->length + take + 1));
  if (!text) return error_code(errnum::enomem, errfile_linebuf);
  collector->text = text;
  memcpy(text + collector->length, bytes, take);
  collector->length += take;
  text[collector->length] = 0;

  if (newline) {
    text[collector->length - 1] = 0;
    // This looks at the accumulated text, so a carriage return that came with an earlier append is
    // dropped too. For "ab\r\n" the length goes from 4 to 3: "ab" and a single 0, after which the
    // next line starts.
    if (collector->length > 1 && text[collector->length - 2] == '\r') {
      text[collector->length - 2] = 0;
      collector->length--;
    }
  }
  collector->taken = take;
  return static_cast<int>(take);
}

const char* line_collector_line(const line_collector* collector) {
  if (!collector->taken || !collector->text || collector->length == 0) return nullptr;
  const char* text = collector->text;
  u64 last = collector->length - 1;
  // An open line ends in a non-zero byte, as append refuses 0 bytes.
  if (text[last] != 0) return nullptr;
  // Earlier completed lines stay in front of the last one.
  u64 start = last;
  while (start > 0 && text[start - 1] != 0) start--;
  return text + start;
}

void line_collector_clear(line_collector* collector) {
  free(collector->text);
  collector->text = nullptr;
  collector->length = 0;
  collector->taken = 0;
}

}  // namespace vesk
