// Gives the AR5416 driver back the attach entries a fixture found: tests
// put in their own PHY, calibration and EEPROM-layout entries, and the
// next fixture must see the product's again, whatever order they run in.
#pragma once

#include "drivers/wireless/ar5416_hw.h"

namespace vesk::test {

class ar5416_parts_restore {
 public:
  ar5416_parts_restore() : saved_(ar5416_parts) {}
  ~ar5416_parts_restore() { ar5416_parts = saved_; }
  ar5416_parts_restore(const ar5416_parts_restore&) = delete;
  ar5416_parts_restore& operator=(const ar5416_parts_restore&) = delete;

 private:
  ar5416_part_hooks saved_;
};

}  // namespace vesk::test
