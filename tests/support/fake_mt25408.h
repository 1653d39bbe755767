// A model of an mt25408-family adapter's firmware command interface: the
// seven-register command block with its toggle and go bits, the input and
// output mailboxes it reads and writes by DMA, the reset register, and
// the firmware's answers to the bring-up commands. Every command the
// driver gives is logged with its input, so tests compare sequences and
// blocks; a command can be made to fail, or the block made to stay busy.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <vector>

#include "support/driver_bench.h"
#include "support/fake_ib.h"

namespace vesk::test {

struct mt_command {
  uint32_t opcode;
  uint32_t op_mod;
  uint32_t in_mod;
  std::vector<uint8_t> input;
  // The virtual time the go bit was written.
  uint64_t at_ns = 0;
};

// The opcodes with each run of repeats folded into one.
std::vector<uint32_t> mt_opcode_runs(const std::vector<uint32_t>& opcodes);
// The command log's `nth` command (from 0) of the opcode, or none.
const mt_command* mt_find(const std::vector<mt_command>& commands, uint32_t opcode, size_t nth = 0);

// One map entry of a map command: virtual address, physical address and
// chunk size.
struct mt_mapping {
  uint32_t opcode;
  uint64_t virt;
  uint64_t phys;
  uint64_t size;
};

class mt25408_model {
 public:
  // `doorbells`: the model owns the doorbell BAR (the older family that
  // borrows its command interface keeps its doorbells elsewhere).
  explicit mt25408_model(bench_function& fn, bool doorbells = true);

  // Firmware pages that query-firmware reports, auxiliary pages that
  // set-context-size answers.
  uint32_t firmware_pages = 3;
  uint32_t aux_pages = 5;
  // The 256-byte limits block query-limits answers (a plausible adapter
  // unless a test changes it).
  std::vector<uint8_t> limits;
  void set_limit(uint32_t at, uint32_t value);

  // Query-port's first word (bit 24 InfiniBand, bit 25 Ethernet capable)
  // and the type sense-port answers.
  uint32_t port_caps = 0;
  uint32_t sensed_type = 0;

  // ---- Ports, as the firmware keeps them ----
  struct port_model {
    // Query-port's first word for this port; 0: `port_caps`.
    uint32_t caps = 0;
    // The station address query-port gives (bytes 0x12-0x17).
    std::array<uint8_t, 6> mac{};
    // The firmware's subnet-management agent: what PortInfo, NodeInfo,
    // GUIDInfo and the P_Key table answer to local MADs and what a local
    // PortInfo Set changes.
    guid_bytes guid{};
    std::array<uint8_t, 8> prefix{};
    uint16_t lid = 0;
    uint16_t sm_lid = 0;
    uint8_t sm_sl = 0;
    uint8_t state = 1;  // Down
    uint16_t pkey = 0xffff;
    bool open = false;
    // Set-port for Ethernet (opcode modifier 1): the port's settings
    // block was given, and the queue pair its frames are steered to.
    bool eth_configured = false;
    uint32_t eth_qpn = 0;
  };
  std::array<port_model, 2> ports;
  guid_bytes node_guid{0x00, 0x02, 0xc9, 0x03, 0x00, 0x10, 0x20, 0x30};

  // The Ethernet side: every frame the adapter sent on a port.
  std::function<void(uint32_t port, const std::vector<uint8_t>& frame)> on_eth_transmit;
  // A frame off the port's wire, steered to the port's queue pair when
  // the port is open; an 802.1Q tag is taken off and reported in the
  // completion. False when it found no posted receive.
  bool eth_arrive(uint32_t port, const std::vector<uint8_t>& frame);

  // The InfiniBand side of a port, as the fake fabric's link end: UD
  // packets the adapter builds from the send ring go out through it, and
  // packets from the fabric are steered (QP0, QP1, a multicast group, a
  // queue pair by number) into receive queues with GRH room and
  // completions.
  class ib_port_link : public ib_link_end {
   public:
    ib_port_link(mt25408_model& model, uint32_t port) : model_(model), port_(port) {}
    void arrive(const bytes& wire) override { model_.ib_arrive(port_, wire); }
    guid_bytes port_guid() const override { return model_.ports[port_ - 1].guid; }

   private:
    mt25408_model& model_;
    uint32_t port_;
  };
  ib_link_end& ib_link(uint32_t port) { return *links_[port - 1]; }
  // Packets the adapter would not take: unreadable, for no queue pair, a
  // wrong Q_Key, or with no receive posted.
  uint32_t ib_dropped = 0;
  // Sends whose data segments named a key other than the adapter's.
  uint32_t key_faults = 0;

  // The command of this index (from 0, counted since the model was made)
  // completes with status 1; -1: none.
  int64_t fail_at = -1;
  // The go bit never clears.
  bool stuck = false;
  // The older generation's command block (mt25218 family): no toggle bit
  // in either direction, so a command with the bit set is a toggle fault,
  // and mailboxes of 512 bytes.
  bool no_toggle = false;

  // Another family's firmware on the same command block: commands whose
  // input is instead that many bytes through the input mailbox, and a
  // handler that sees every command that did not fail before the answers
  // above (its output mailbox, none for inline output) and returns true
  // when it answered the command itself.
  std::map<uint32_t, uint32_t> mailbox_inputs;
  std::function<bool(const mt_command& c, uint8_t* out)> family_command;

  std::vector<mt_command> commands;
  std::vector<uint32_t> opcodes() const;
  std::vector<mt_mapping> mappings;
  // Commands whose toggle did not alternate from the one before (or from 0
  // after a reset).
  uint32_t toggle_faults = 0;
  uint32_t resets = 0;
  bool firmware_running = false;

  // ---- Queues, as the adapter follows them ----
  struct ring_cq {
    uint64_t ring;
    uint32_t entries;
    uint64_t produced = 0;
    uint64_t doorbell;
  };
  enum class qp_kind { smi, gsi, ud, rc, eth };
  struct ring_qp {
    qp_kind kind = qp_kind::ud;
    uint32_t port = 1;
    uint32_t qkey = 0;
    uint32_t send_psn = 0;
    uint64_t send_ring;
    uint32_t send_entries;
    uint64_t recv_ring;
    uint32_t recv_entries;
    uint32_t send_cqn, recv_cqn;
    uint64_t recv_doorbell;
    uint64_t sent = 0;
    uint64_t received = 0;
  };
  // A send work entry the adapter took: its queue pair and its 128 bytes.
  struct sent_entry {
    uint32_t qpn;
    std::vector<uint8_t> entry;
    // The entry's bus address in the send ring.
    uint64_t at = 0;
  };
  std::map<uint32_t, ring_cq> cqs;
  std::map<uint32_t, ring_qp> qps;
  std::vector<sent_entry> sent;
  // Send entries whose owner bit was not the lap's.
  uint32_t owner_faults = 0;
  // The opcode written in the completion of each send (0: success).
  uint8_t send_completion_opcode = 0;
  // Answers a local MAD in place (256 bytes); by default the firmware's
  // own agent over `ports` answers.
  std::function<void(uint32_t port, uint8_t* mad)> local_mad;
  uint32_t local_mads = 0;
  // Takes the next posted receive of the queue pair, writes the bytes into
  // it and completes it (byte count `length`, or the bytes' size); false
  // when no receive is posted. `opcode` 0x1e reports an error.
  bool deliver(uint32_t qpn, const std::vector<uint8_t>& bytes, uint32_t remote_qpn = 0, uint8_t opcode = 0,
               int64_t length = -1);
  // What a receive completion says of the packet beyond its length.
  struct cqe_source {
    uint32_t remote_qpn = 0;
    bool grh = false;
    uint16_t slid = 0;
    uint8_t sl = 0;
    bool vlan = false;
    uint16_t vlan_id = 0;
  };
  // Writes the bytes into the next posted receive and completes it; false
  // when none is posted.
  bool receive(uint32_t qpn, const std::vector<uint8_t>& bytes, const cqe_source& source, uint8_t opcode = 0,
               int64_t length = -1);
  // Writes a port-state-change event for the port.
  void port_event(uint32_t port, bool active);
  // Multicast entries as written, by index; the hash of a GID is its last
  // byte's low seven bits.
  const std::map<uint32_t, std::vector<uint8_t>>& multicast() const { return mcg_; }
  // What the multicast hash answers, when a test makes the firmware name
  // an index of its own.
  std::optional<uint32_t> hash_answer;
  uint64_t eq_ring = 0;
  uint32_t eqn = 0;
  // Event-queue doorbell writes: the consumer counts as written.
  std::vector<uint32_t> eq_doorbells;
  uint64_t eq_produced = 0;

 private:
  void command(uint32_t go_word);
  void doorbell(uint32_t qpn);
  void check_send_entry(const ring_qp& qp, const uint8_t* e, uint64_t at);
  void write_cqe(uint32_t cqn, uint32_t qpn, bool send, uint32_t counter, uint32_t bytes, uint8_t opcode,
                 const cqe_source& source);
  void ib_arrive(uint32_t port, const bytes& wire);
  // The wire packet of a send entry, or empty when it cannot be built.
  bytes ib_packet(uint32_t qpn, ring_qp& qp, const uint8_t* entry);
  bool segment(const uint8_t* seg, std::vector<uint8_t>* out, uint32_t trim = 0);
  void firmware_mad(uint32_t port, uint8_t* mad);
  void raise_port_event(uint32_t port, bool active);
  std::array<std::unique_ptr<ib_port_link>, 2> links_;
  uint32_t special_base_ = 0;
  uint32_t lkey_ = 0;
  uint64_t translate(uint32_t mtt_base, uint32_t offset) const;
  std::map<uint32_t, uint64_t> mtt_;
  std::map<uint32_t, std::vector<uint8_t>> mcg_;
  uint32_t be(uint32_t reg) const;
  void put_be(uint32_t reg, uint32_t value);
  bench_function& fn_;
  uint32_t toggle_ = 0;
};

}  // namespace vesk::test
