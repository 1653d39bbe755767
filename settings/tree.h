// The settings tree: blocks, descriptors, stored values, fetch and store.
//
// Every configuration value of the system lives in one tree of named
// blocks under `cfg_root`. A consumer names a setting by its descriptor
// and asks at a block (usually the root); the fetch searches the block and
// then its children, depth first, in descending "priority" order, and the
// first block that holds the setting answers. After every change that can
// matter, the change hooks run so that routes, DNS, 802.11 and the TFTP
// working URI follow the settings.
#pragma once

#include "core.h"

namespace vesk {

struct setting_codec;

// An object whose address alone names a scope; it holds nothing. The four
// scope objects are writable so that no linker can fold them together.
struct setting_scope_key {
  u8 unused;
};

extern constinit setting_scope_key builtin_scope;
extern constinit setting_scope_key pci_scope;
extern constinit setting_scope_key smbios_scope;
extern constinit setting_scope_key ipv6_scope;

// Names one setting. The predefined ones form a table (settings/predefined.h);
// others are built on the fly by name parsing.
struct setting_descriptor {
  const char* name;  // may be empty; not owned
  const char* description;
  // The value type; none until a block or a name gives one.
  const setting_codec* codec;
  // A DHCP option (encapsulated ones as outer << 8 | inner), an SMBIOS or
  // PCI address, or 0 for none.
  u32 tag;
  const setting_scope_key* scope;
  // The value is a secret (a password, a key): it is never shown, and an
  // edit of it starts empty.
  bool secret = false;
};

struct settings_block;

// The operations of a block kind; every slot may be empty.
struct settings_block_ops {
  // The block that operations on this one act on instead.
  settings_block* (*redirect)(settings_block* block);
  // Non-zero when the block may hold the setting; empty: everything applies.
  int (*applies)(settings_block* block, const setting_descriptor* desc);
  // Keeps a value; no data with length 0 deletes. Empty: read-only.
  int (*store)(settings_block* block, const setting_descriptor* desc, const void* data, size_t len);
  // Copies at most `size` bytes and returns the full length, or an error.
  // May fill in the descriptor's codec when it has none. Empty: the block
  // answers nothing.
  int (*fetch)(settings_block* block, setting_descriptor* desc, void* buffer, size_t size);
  // Forgets every value the block keeps.
  void (*clear)(settings_block* block);
};

struct settings_block {
  // The counter of the object that contains the block; none for static
  // blocks, on which reference operations do nothing.
  refcounter* refcnt;
  // Set at registration and not copied: it must outlive the registration.
  const char* name;
  settings_block* parent;
  list_node siblings;
  // Kept in descending order of each child's "priority".
  list_node children;
  const settings_block_ops* ops;
  // The scope that numeric setting names parsed against this block get.
  const setting_scope_key* default_scope;
};

// A block that keeps its values in memory: the root, blocks made on
// demand, and the blocks embedded in network devices.
struct memory_settings_block {
  settings_block block;
  // The stored_setting records, newest first.
  list_node values;
};

// One value of a memory block: a single heap allocation of this record,
// then the name text with its terminator, then the value bytes.
struct stored_setting {
  list_node links;
  // The caller's descriptor, its name re-pointed at the copy below.
  setting_descriptor desc;
  // From the start of the text area to the value: name length + 1.
  u64 value_offset;
  // Never 0.
  u64 value_length;

  char* text() { return reinterpret_cast<char*>(this + 1); }
  u8* value() { return reinterpret_cast<u8*>(text() + value_offset); }
};

// A settings block for constant initialisation, with its lists self-linked:
//   constinit settings_block b = settings_block_static(b, &ops, nullptr);
constexpr settings_block settings_block_static(settings_block& self, const settings_block_ops* ops,
                                               const setting_scope_key* default_scope) {
  settings_block b{};
  b.siblings = list_self(self.siblings);
  b.children = list_self(self.children);
  b.ops = ops;
  b.default_scope = default_scope;
  return b;
}

// The memory operations: cfg_mem_store, cfg_mem_fetch, cfg_mem_clear.
extern const settings_block_ops cfg_mem_ops;

// The root: a static memory block named "" with no parent. Every
// operation that takes a block treats none as the root.
extern constinit memory_settings_block cfg_root;

// Prepares a block that is not yet registered: no parent, empty lists.
void cfg_block_init(settings_block* block, const settings_block_ops* ops, refcounter* refcnt,
                    const setting_scope_key* default_scope);
// The same for a memory block, with no values.
void cfg_mem_block_init(memory_settings_block* block, const settings_block_ops* ops,
                        refcounter* refcnt);

// A function run after every change of the tree; the table runs in order
// (tables/change_hooks.cpp).
using settings_change_hook = int (*)();
extern constinit table<settings_change_hook> settings_change_hooks;

// ---- The tree ----

// None means the root; a redirecting block gives its redirect (one step).
settings_block* cfg_resolve_block(settings_block* block);
// Attaches a block under the parent (none: the root) with the name, which
// is not copied. A child of the same name is unregistered first. Always 0.
[[nodiscard]] int cfg_register_block(settings_block* block, settings_block* parent, const char* name);
// Detaches the block and its subtree, depth first. The block is not
// resolved; a block that is not registered is left alone.
void cfg_unregister_block(settings_block* block);

// The empty name gives the resolved parent itself; otherwise the first
// child of that exact name, resolved; none when there is no such child.
[[nodiscard]] settings_block* cfg_find_child(settings_block* parent, const char* name);
// As cfg_find_child, and when there is no such child makes a memory block
// with its own copy of the name and registers it; none when memory runs out.
[[nodiscard]] settings_block* cfg_create_child(settings_block* parent, const char* name);
using cfg_child_lookup = settings_block* (*)(settings_block* parent, const char* name);
// Walks a dotted path from the root with the lookup; the empty path gives
// the root; none as soon as a lookup gives none (or memory runs out).
[[nodiscard]] settings_block* cfg_walk_path(const char* path, cfg_child_lookup lookup);
[[nodiscard]] settings_block* cfg_find_block(const char* path);
// The dotted path of the resolved block from below the root, cut to 15
// characters, in one static buffer that the next call overwrites.
const char* cfg_block_path(settings_block* block);
constexpr size_t cfg_block_path_size = 16;

int cfg_applies(settings_block* block, const setting_descriptor* desc);
// Runs the block's clear operation; runs no change hooks.
void cfg_clear_block(settings_block* block);
// 0 when a and b name the same setting. Only a's tag and a's name are
// tested for being present.
int cfg_descriptor_compare(const setting_descriptor* a, const setting_descriptor* b);
// Runs the hooks in table order, stopping at the first non-zero status.
[[nodiscard]] int cfg_run_change_hooks();
// Moves the block among its siblings by its "priority", then every
// ancestor among its own siblings.
void cfg_resort_block(settings_block* block);

// ---- Fetching: each result is the full value length or an error ----

[[nodiscard]] int cfg_fetch(settings_block* block, const setting_descriptor* desc, settings_block** origin,
              setting_descriptor* resolved, void* buffer, size_t size);
[[nodiscard]] int cfg_fetch_raw(settings_block* block, const setting_descriptor* desc, void* buffer, size_t size);
using cfg_allocator = void* (*)(size_t size);
// Measures, allocates with the allocator and fetches again from the block
// that answered. *data is none unless the result is not negative.
[[nodiscard]] int cfg_fetch_alloc(settings_block* block, const setting_descriptor* desc, settings_block** origin,
                    setting_descriptor* resolved, void** data, cfg_allocator allocator);
[[nodiscard]] int cfg_fetch_copy(settings_block* block, const setting_descriptor* desc, settings_block** origin,
                   setting_descriptor* resolved, void** data);
[[nodiscard]] int cfg_fetch_copy_simple(settings_block* block, const setting_descriptor* desc, void** data);
// A terminated heap copy.
[[nodiscard]] int cfg_fetch_string_copy(settings_block* block, const setting_descriptor* desc, char** text);
// Always leaves a terminated string in the buffer.
[[nodiscard]] int cfg_fetch_string(settings_block* block, const setting_descriptor* desc, char* buffer, size_t size);
// A length that is not a multiple of the element gives "Result too large".
[[nodiscard]] int cfg_fetch_ipv4_array(settings_block* block, const setting_descriptor* desc, in_addr* addresses,
                         size_t count);
[[nodiscard]] int cfg_fetch_ipv4(settings_block* block, const setting_descriptor* desc, in_addr* address);
[[nodiscard]] int cfg_fetch_ipv6(settings_block* block, const setting_descriptor* desc, u8 address[16]);
[[nodiscard]] int cfg_fetch_uuid(settings_block* block, const setting_descriptor* desc, u8 uuid[16]);
[[nodiscard]] int cfg_fetch_number(settings_block* block, const setting_descriptor* desc, u64* number,
                     bool is_signed);
// The number, or 0 when the setting is absent or unusable.
u64 cfg_fetch_unsigned(settings_block* block, const setting_descriptor* desc);
i64 cfg_fetch_signed(settings_block* block, const setting_descriptor* desc);

// ---- Storing ----

// No data with length 0 deletes. A store into a block under the root runs
// the change hooks and returns their status (the value stays stored).
[[nodiscard]] int cfg_store(settings_block* block, const setting_descriptor* desc, const void* data, size_t len);

// ---- Memory blocks ----

[[nodiscard]] stored_setting* cfg_mem_find(memory_settings_block* block, const setting_descriptor* desc);
[[nodiscard]] int cfg_mem_fetch(settings_block* block, setting_descriptor* desc, void* buffer, size_t size);
[[nodiscard]] int cfg_mem_store(settings_block* block, const setting_descriptor* desc, const void* data, size_t len);
void cfg_mem_clear(settings_block* block);
// The free routine of blocks made on demand.
void cfg_mem_block_free(refcounter* counter);

inline memory_settings_block* cfg_mem_block_of(settings_block* block) {
  return owner_at<memory_settings_block>(block, offsetof(memory_settings_block, block));
}

}  // namespace vesk
