// The bench of the InfiniBand adapter tests: what an adapter must leave
// behind when it is gone, and the fixture of the queue tests: the adapter
// model on a bench function, the adapter brought up by the driver's own steps, one
// port device over it that no upper driver hears of, a completion queue
// owner that keeps what it was told, and at the end the model's fault
// counters, each expected at 0, before the driver takes the adapter down.
//
// A chip gives its own steps as a type:
//   struct chip {
//     using model = ...;    // made from the bench function
//     using adapter = ...;  // the driver's adapter record
//     static constexpr ib_bench_ids ids;  // where the function sits, its ids
//     static const vesk::ib_port_ops& ops();
//     // Makes and starts the adapter over the function, each step checked.
//     static void bring_up(vesk::pci_function* func, adapter** hca);
//     // Hands the port device to the adapter as its first port.
//     static void attach(adapter* hca, vesk::ib_port_device* dev);
//     // The model's fault counters, by name.
//     static std::vector<std::pair<const char*, uint32_t>> faults(const model& m);
//     // Stops the adapter and frees it with the port device.
//     static void take_down(adapter* hca, vesk::ib_port_device* dev);
//   };
// and a test names its fixture `using FooQueuesTest = ib_adapter_bench<chip>;`.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "core/iochunk.h"
#include "core/table.h"
#include "drivers/bus/pci.h"
#include "net/infiniband/ib_device.h"
#include "support/driver_bench.h"
#include "support/heap_census.h"
#include "support/fake_wire.h"

namespace vesk::test {


// ---- What an adapter leaves behind ----

// Port devices on the system's list.
size_t ib_ports_registered();
// Nothing of an adapter is left: no port device registered, the heap back
// where the census began, and no page block held.
::testing::AssertionResult ib_adapter_gone(const heap_census& census);

// ---- The owner of the completion queues ----

// A receive completion as its owner heard it: the status, the addresses
// the driver handed over (the destination zero when none came), and the
// bytes of a good one.
struct ib_received {
  int status;
  ib_ud_addr source;
  ib_ud_addr dest;
  std::vector<uint8_t> payload;
};
// What the owner heard since the last `clear`: each send's status in
// completion order, and each receive. Buffers flushed when a queue pair is
// destroyed come without addresses and are not kept.
struct ib_heard {
  std::vector<int> send_statuses;
  std::vector<ib_received> receives;
  void clear() {
    send_statuses.clear();
    receives.clear();
  }
};
extern ib_heard ib_bench_heard;
// Completion callbacks that record into `ib_bench_heard` (and free the
// sent buffers), and receive buffers from the system heap.
extern const ib_cqueue_ops ib_bench_cq_ops;
extern const ib_qpair_ops ib_bench_qp_ops;

// A send buffer of `length` bytes of `fill`, with 128 bytes of headroom for
// the headers a driver puts in front.
iochunk* ib_send_frame(size_t length, uint8_t fill);

// ---- The fixture ----

// The adapter function's place on the bench and its PCI ids.
struct ib_bench_ids {
  uint16_t location;
  uint16_t vendor;
  uint16_t device;
};

template <class Chip>
class ib_adapter_bench : public ::testing::Test {
 protected:
  using model_type = typename Chip::model;
  using adapter_type = typename Chip::adapter;

  ib_adapter_bench() : fn((heap_init(), Chip::ids.location), Chip::ids.vendor, Chip::ids.device), model(fn) {
    ib_bench_heard.clear();
    fn.func.location = Chip::ids.location;
    EXPECT_EQ(pci_function_read_ids(&fn.func), 0);
    Chip::bring_up(&fn.func, &hca);
    dev = ibport_alloc(0);
    dev->op = &Chip::ops();
    dev->drv_priv = hca;
    dev->port = 1;
    dev->parent = &fn.func.dev;
    Chip::attach(hca, dev);
    census.restart();
  }
  ~ib_adapter_bench() override {
    for (auto [name, count] : Chip::faults(model)) EXPECT_EQ(count, 0u) << name;
    Chip::take_down(hca, dev);
  }

  // A completion queue and a queue pair of the type on it for both
  // directions, made through the core; run it under
  // ASSERT_NO_FATAL_FAILURE.
  struct queues {
    ib_cqueue* cq = nullptr;
    ib_qpair* qp = nullptr;
  };
  void make_queues(queues* q, uint32_t type, uint32_t send_entries, uint32_t recv_entries,
                   uint32_t cq_entries = 8) {
    q->cq = ibcq_create(dev, cq_entries, &ib_bench_cq_ops);
    ASSERT_NE(q->cq, nullptr);
    q->qp = ibqp_create(dev, type, send_entries, q->cq, recv_entries, q->cq, &ib_bench_qp_ops);
    ASSERT_NE(q->qp, nullptr);
  }
  // Brings the pair to ready-to-send and fills its receive ring.
  void make_ready(const queues& q) {
    ASSERT_EQ(ibqp_modify(dev, q.qp), 0);
    ibqp_fill_recv(dev, q.qp);
  }
  void drop(const queues& q) {
    ibqp_destroy(dev, q.qp);
    ibcq_destroy(dev, q.cq);
  }
  iochunk* frame(size_t length, uint8_t fill) { return ib_send_frame(length, fill); }

  // ---- The firmware command block of the mt25408 and mt25218 families ----
  // A chip with one also gives:
  //   static mt25408_model& firmware(model& m);  // the command block's model
  //   static int local_mad(vesk::ib_port_device* dev, uint8_t* mad);
  //   static bool port_event(model& m, uint32_t port, bool active);  // false: no room

  // A local MAD whose answer carries a status fails with an I/O error (the
  // answer copied back all the same); one without a status succeeds. The
  // firmware is asked for the port device's port.
  void local_mad_with_a_status_fails(uint32_t io_error) {
    auto& firmware = Chip::firmware(model);
    firmware.local_mad = [](uint32_t port, uint8_t* mad) {
      EXPECT_EQ(port, 1u);
      mad[3] = 0x81;
      mad[4] = 0x00;
      mad[5] = 0x1c;  // unsupported attribute
    };
    uint8_t mad[256] = {0x01, 0x01, 0x01, 0x01};
    EXPECT_EQ(error_positive(Chip::local_mad(dev, mad)), io_error);
    EXPECT_EQ(mad[5], 0x1c);  // the answer is copied back
    firmware.local_mad = [](uint32_t, uint8_t* mad) {
      mad[3] = 0x81;
      mad[4] = mad[5] = 0;
    };
    EXPECT_EQ(Chip::local_mad(dev, mad), 0);
  }

  // What a chip's multicast table holds and answers.
  struct multicast_rules {
    uint32_t entries;      // in the table; a GID's entry is its last byte within them
    uint32_t member_flag;  // ORed into the member's queue-pair number
    bool counts_members;   // the entry's word 0x04 counts its members
    uint8_t other_gid[2];  // bytes 14 and 15 of another group that hashes to the same entry
    uint32_t busy;         // the attach of that group, positive form
    int past_table;        // the attach when the firmware answers a hash past the table
  };
  // A group's entry takes its GID and one member, another group on the same
  // entry finds it busy, detach clears it; a hash the firmware answers past
  // the table is refused, and no entry is read or written for it.
  void multicast_entry_takes_one_member(const multicast_rules& rules) {
    auto& firmware = Chip::firmware(model);
    queues q;
    ASSERT_NO_FATAL_FAILURE(make_queues(&q, ib_qpt_ud, 2, 2));
    ib_qpair* qp = q.qp;
    uint8_t gid[16] = {0xff, 0x12, 0x40, 0x1b, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0x85};
    ASSERT_EQ(ibqp_group_attach(dev, qp, gid), 0);
    const uint32_t index = 0x85 % rules.entries;
    ASSERT_EQ(firmware.multicast().count(index), 1u);
    const std::vector<uint8_t>& entry = firmware.multicast().at(index);
    if (rules.counts_members) EXPECT_EQ(read_be32(&entry[0x04]) & 0xffffff, 1u);
    EXPECT_EQ(std::vector<uint8_t>(entry.begin() + 0x10, entry.begin() + 0x20), std::vector<uint8_t>(gid, gid + 16));
    EXPECT_EQ(read_be32(&entry[0x20]), qp->qpn | rules.member_flag);
    uint8_t other[16];
    std::memcpy(other, gid, 16);
    other[14] = rules.other_gid[0];
    other[15] = rules.other_gid[1];
    EXPECT_EQ(error_positive(ibqp_group_attach(dev, qp, other)), rules.busy);
    ibqp_group_detach(dev, qp, gid);
    EXPECT_EQ(firmware.multicast().at(index), std::vector<uint8_t>(64, 0));
    for (uint32_t answer : {rules.entries, 0xffffu}) {
      firmware.hash_answer = answer;
      size_t commands = firmware.commands.size();
      EXPECT_EQ(ibqp_group_attach(dev, qp, gid), rules.past_table) << answer;
      ibqp_group_detach(dev, qp, gid);
      for (size_t k = commands; k < firmware.commands.size(); ++k)
        EXPECT_EQ(firmware.commands[k].opcode, 0x027u) << "only the hash";
    }
    firmware.hash_answer.reset();
    drop(q);
  }

  // Port-change events over six rounds: each change of port 1 refreshes its
  // node, port, GUID and partition information through four local MADs;
  // port 2's, which has no device, is only consumed. `each_round(round)`
  // checks what the chip counts per round.
  template <class F>
  void port_changes_refresh_through_local_mads(F each_round) {
    auto& firmware = Chip::firmware(model);
    uint32_t changes = 0;
    for (int round = 0; round < 6; ++round) {
      ASSERT_TRUE(Chip::port_event(model, 1, true));
      ASSERT_TRUE(Chip::port_event(model, 1, round % 2));
      ASSERT_TRUE(Chip::port_event(model, 2, true));
      changes += 2;
      dev->op->events_poll(dev);
      EXPECT_EQ(firmware.local_mads, 4 * changes) << round;
      each_round(round);
    }
  }

  bench_function fn;
  model_type model;
  adapter_type* hca = nullptr;
  ib_port_device* dev = nullptr;
  heap_census census;
  // The port device is never registered: no upper driver hears of it.
  table_override<ib_upper_driver> no_uppers{ib_upper_drivers, table<ib_upper_driver>()};
  std::vector<int>& send_statuses = ib_bench_heard.send_statuses;
  std::vector<ib_received>& receives = ib_bench_heard.receives;
  static constexpr const ib_cqueue_ops& cq_ops = ib_bench_cq_ops;
  static constexpr const ib_qpair_ops& qp_ops = ib_bench_qp_ops;
};

}  // namespace vesk::test
