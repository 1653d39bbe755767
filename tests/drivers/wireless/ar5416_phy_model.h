// The RF bus handshake of an AR5416-family baseband, from the family's
// register description: the driver raises the request bit, and the grant
// bit reads 1 while the request stands and the baseband has let go of
// the radio (a "never grants" mode keeps it 0). Before the AR9300 the
// request is register 0x997c and the grant 0x9c20; on the AR9300
// generation 0xa23c and 0xa240. Everything else is plain storage.
#pragma once

#include <cstdint>

#include "support/fake_regs.h"

namespace vesk::test {

class ath_rf_bus {
 public:
  ath_rf_bus(reg_device& regs, bool ar9300) : r_(regs), request_(ar9300 ? 0xa23c : 0x997c), grant_(ar9300 ? 0xa240 : 0x9c20) {
    r_.hooks[grant_].read = [this](uint64_t&, uint32_t) -> uint64_t {
      if (never_grants) return 0;
      auto it = r_.regs.find(request_);
      return it != r_.regs.end() && (it->second & 1) ? 1 : 0;
    };
  }
  ~ath_rf_bus() { r_.hooks.erase(grant_); }
  ath_rf_bus(const ath_rf_bus&) = delete;
  ath_rf_bus& operator=(const ath_rf_bus&) = delete;

  // The baseband keeps the radio, whatever the driver asks.
  bool never_grants = false;

 private:
  reg_device& r_;
  uint32_t request_;
  uint32_t grant_;
};

}  // namespace vesk::test
