/*
 * Counts references beyond the first: at count 1 there are two, so one drop leaves 0 and the next
 * reaches -1 and releases the object.
 */
#include "core/refcount.h"

#include "core/heap.h"

namespace vesk {

void refcounter_take(refcounter* counter) {
  if (counter) counter->count++;
}

void refcounter_drop(refcounter* counter) {
  if (!counter) return;
  if (--counter->count >= 0) return;
  if (counter->release) {
    counter->release(counter);
  } else {
    free(counter);
  }
}

void refcounter_free_nothing(refcounter*) {}

}  // namespace vesk
