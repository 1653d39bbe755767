// A model of an mt25218-family adapter: the firmware command block of the
// mt25408 model in its no-toggle mode, with this family's firmware behind
// it. It keeps the contexts the driver creates in its own terms, reads the
// producer and consumer counts from the doorbell record page where the
// initialisation block and its limits put it, follows the links of the
// send ring from the entry before each new one, takes receive entries by
// their links, and writes completions and events that it hands over by
// clearing their owner bits (and takes back only once the driver set them
// again). Every departure of the driver from the format is counted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "support/driver_bench.h"
#include "support/fake_mt25408.h"

namespace vesk::test {

class mt25218_model {
 public:
  explicit mt25218_model(bench_function& fn);

  // The command block and the generic firmware answers (limits, mapping,
  // failures, local MADs, multicast entries).
  mt25408_model hcr;
  void set_limit(uint32_t at, uint32_t value) { hcr.set_limit(at, value); }
  // The doorbell-page index of the limits, as the model reads it.
  uint32_t uar_index() const;

  // ---- What the firmware keeps ----
  bool initialised = false;
  uint32_t doorbell_area = 0;  // virtual address of the doorbell area
  uint32_t memory_key = 0;
  bool key_created = false;
  // Events mapped to the event queue, by type bit.
  uint64_t mapped_events = 0;
  struct event_queue {
    bool live = false;
    uint32_t eqn = 0;
    uint64_t ring = 0;
    uint32_t entries = 0;
    uint64_t produced = 0;
    uint32_t consumed = 0;  // from the event doorbell
  } eq;
  struct completion_queue {
    uint64_t ring;
    uint32_t entries;
    uint32_t consumer_record;
    uint32_t arm_record;
    uint64_t produced = 0;
  };
  struct queue_pair {
    uint32_t service;
    uint32_t port;
    uint32_t upper;
    uint64_t send_ring;
    uint32_t send_entries;
    uint32_t send_cqn;
    uint32_t send_record;
    uint64_t recv_ring;
    uint32_t recv_entries;
    uint32_t recv_cqn;
    uint32_t recv_record;
    // The entry whose link names the next send entry; the next receive
    // entry.
    uint64_t send_link;
    uint64_t recv_next;
    uint64_t sent = 0;
    uint64_t received = 0;
  };
  std::map<uint32_t, completion_queue> cqs;
  std::map<uint32_t, queue_pair> qps;

  // ---- The data path ----
  // A send entry the adapter took: its queue pair, address, size in 16-byte
  // units and its 128 bytes.
  struct sent_entry {
    uint32_t qpn;
    uint64_t address;
    uint32_t size;
    std::vector<uint8_t> entry;
  };
  std::vector<sent_entry> sent;
  // The adapter takes no send entries while set (doorbells are noted);
  // `kick` takes what is posted.
  bool hold_sends = false;
  void kick(uint32_t qpn);
  // The next this many sends complete with the send-error opcode.
  uint32_t failing_sends = 0;

  struct delivery {
    uint32_t remote_qpn = 0;
    uint32_t lid = 0;
    uint32_t sl = 0;
    bool grh = true;
    bool error = false;
    // Byte count and work-entry address written instead of the true ones.
    int64_t length = -1;
    int64_t entry_address = -1;
  };
  // Takes the next posted receive of the queue pair, writes the bytes into
  // it and completes it; false when none is posted.
  bool deliver(uint32_t qpn, const std::vector<uint8_t>& bytes, const delivery& how);
  bool deliver(uint32_t qpn, const std::vector<uint8_t>& bytes) { return deliver(qpn, bytes, delivery{}); }
  // Writes a port-state-change event; false when the queue is full.
  bool port_event(uint32_t port, bool active);

  // Departures from the format, each counted where the adapter meets it.
  uint32_t link_faults = 0;      // a link without the send opcode or valid bit
  // The event doorbells' bus address the query-firmware answer gives, when
  // a test makes the firmware name another (BAR 1 otherwise).
  std::optional<uint64_t> event_doorbells;
  uint32_t doorbell_faults = 0;  // a doorbell whose count, opcode or size is not the queue's
  uint32_t record_faults = 0;    // a doorbell record not of its queue and kind
  uint32_t key_faults = 0;       // a data segment without the memory key
  uint32_t owner_faults = 0;     // an entry written while the driver still held it
  uint32_t overflows = 0;        // a completion or event with no room for it
  // Doorbell words written, as the adapter saw them (first, second).
  std::vector<std::pair<uint32_t, uint32_t>> send_doorbells;

  // The doorbell record page as mapped into the context space; none (and
  // a test failure) when it is not mapped.
  uint8_t* record_page();
  // A record's counter, checking it belongs to the number and kind.
  uint32_t record_counter(uint32_t index, uint32_t number, uint32_t kind);

 private:
  bool command(const mt_command& c, uint8_t* out);
  void doorbell(uint32_t first, uint32_t second);
  void take_sends(uint32_t qpn, queue_pair& qp, uint32_t doorbell_size);
  bool write_cqe(uint32_t cqn, const uint8_t fields[28], uint8_t opcode, bool send);
  bench_function& fn_;
  uint32_t first_word_ = 0;
};

}  // namespace vesk::test
