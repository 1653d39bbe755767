// Reference counters at the head of shared objects.
#pragma once

#include "core/types.h"

namespace vesk {

struct refcounter {
  // 0 means one reference; a drop that takes the count below 0 releases
  // the object.
  i32 count;
  // Called with the counter's address on release; none means the heap
  // block that starts at the counter is given back with `free`.
  void (*release)(refcounter* counter);
};

void refcounter_take(refcounter* counter);
void refcounter_drop(refcounter* counter);
// The release routine of counters of static objects, which are never freed.
void refcounter_free_nothing(refcounter* counter);

}  // namespace vesk
