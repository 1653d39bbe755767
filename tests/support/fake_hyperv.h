// A fake Hyper-V host: the hypervisor's CPUID leaves and synthetic MSRs,
// the hypercalls (post message, signal event) and SynIC message delivery,
// and the host side of VMBus (version negotiation, offers, GPADLs, channel
// open and close) with access to each open channel's rings.
//
// Its message and packet layouts are its own, written from the published
// Hyper-V and VMBus formats; guest physical addresses are host pointers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vesk::test {

struct fake_hyperv {
  // What CPUID reports.
  bool hypervisor_bit = true;
  uint32_t max_leaf = 0x40000006;
  uint32_t signature = 0x31237648;               // "Hv#1"
  uint32_t features = 1u << 5 | 1u << 2;         // hypercall and SynIC MSRs
  uint32_t privileges = 1u << 4 | 1u << 5;       // post messages, signal events

  // The synthetic MSRs (a missing one reads 0) and every write, in order.
  std::map<uint32_t, uint64_t> msrs;
  std::vector<std::pair<uint32_t, uint64_t>> msr_writes;

  // VMBus host: the versions it accepts, its offers, whether it answers.
  std::set<uint32_t> versions = {0x30000, 0x40000, 0xd};
  struct offer {
    uint8_t type[16];
    uint32_t relid;
    uint8_t monitor_id;
    uint8_t monitor_allocated;
  };
  std::vector<offer> offers;
  bool silent = false;
  // Status of the next post hypercall (0: handled as usual).
  uint16_t post_status = 0;
  uint32_t open_status = 0;
  uint32_t gpadl_status = 0;

  // What the guest did, in order: "contact 30000", "unload", "offers",
  // "gpadl <id> <pages>", "teardown <id>", "open <relid>", "close <relid>",
  // "signal <connection> <flag>".
  std::vector<std::string> log;
  uint32_t posts = 0;

  struct gpadl {
    uint32_t relid;
    uint32_t bytes;
    uint32_t offset;
    std::vector<uint64_t> pfns;
  };
  std::map<uint32_t, gpadl> gpadls;
  struct channel {
    uint32_t gpadl;
    uint32_t inbound_page;  // page offset of the inbound control page
  };
  std::map<uint32_t, channel> channels;

  // Called after each signal the guest raises (a back end reads its rings).
  std::function<void()> on_signal;

  // Messages waiting for the guest's message slot of source 2.
  std::deque<std::vector<uint8_t>> pending;

  fake_hyperv();
  ~fake_hyperv();

  // Queues a control message (hypervisor type 1) with this payload.
  void send_control(const std::vector<uint8_t>& payload);
  // Writes a raw message into the slot of a source now: type, payload
  // size byte as given (may exceed the slot), payload bytes.
  void put_slot(uint32_t source, uint32_t type, uint8_t size, const std::vector<uint8_t>& payload);
  uint8_t* message_page() const;
  uint8_t* interrupt_page() const { return interrupt_page_; }
  uint8_t* monitor_page1() const { return monitor_page1_; }
  uint8_t* monitor_page2() const { return monitor_page2_; }

  // An open channel's rings, as the host sees them.
  uint8_t* ring_base(uint32_t relid) const;
  uint32_t outbound_size(uint32_t relid) const;  // the guest's outbound data bytes
  uint32_t inbound_size(uint32_t relid) const;
  uint32_t* outbound_control(uint32_t relid) const;
  uint32_t* inbound_control(uint32_t relid) const;
  // Puts a whole packet (header and data, padded here, trailer added)
  // into the guest's inbound ring.
  void ring_write(uint32_t relid, const std::vector<uint8_t>& packet);
  // Takes the next packet from the guest's outbound ring (without its
  // trailer); empty when there is none. The trailer is checked.
  std::vector<uint8_t> ring_read(uint32_t relid);

  // Entry points of the hooks.
  uint64_t hypercall(uint64_t control, uint64_t input);
  void msr_write(uint32_t msr, uint64_t value);
  void deliver();

 private:
  void control_message(const uint8_t* payload, uint32_t size);
  uint8_t* interrupt_page_ = nullptr;
  uint8_t* monitor_page1_ = nullptr;
  uint8_t* monitor_page2_ = nullptr;
};

}  // namespace vesk::test
