// The DNS resolver (RFC 1035 queries with recursion desired).
#include "net/protocols/dns.h"

#include "core.h"
#include "crypto.h"
#include "net/protocols/resolv.h"
#include "settings.h"

namespace vesk {

constinit socket_address dns_server = {socket_family::any, 0, be16::from_host(dns_port), 0, {}};
constinit dns_name dns_search = {};

namespace {

enum : size_t { hdr_id = 0, hdr_flags = 2, hdr_qdcount = 4, hdr_ancount = 6, hdr_nscount = 8, hdr_arcount = 10 };
enum : size_t { rr_type = 0, rr_class = 2, rr_ttl = 4, rr_rdlength = 8, rr_fixed = 10 };

constexpr u16 flag_response = 0x8000;
constexpr u16 flag_recursion_desired = 0x0100;
constexpr u16 type_a = 1, type_cname = 5, type_aaaa = 28;
constexpr u16 class_in = 1;
constexpr u32 max_cnames = 32;

constexpr int malformed = error_code(errnum::einval, errfile_dns);
constexpr int no_such_name = error_code(errnum::enxio, errfile_dns, 1);
constexpr int no_server = error_code(errnum::enxio, errfile_dns, 2);

// One lookup in progress. The requester is on `resolv`, the UDP socket on `socket`, and the timer
// drives the first sending as well as the repeats. All three are set up with `refcnt`, whose
// release is dns_free.
struct dns_query {
  refcounter refcnt;
  iface resolv;
  iface socket;
  backoff_timer timer;
  // Starts as a copy of the requester's template, so what the template holds besides family and
  // address is still there when the result is reported.
  socket_address result;
  // The server the query went to: replies come only from it.
  socket_address server;
  // The type that each new search domain starts with; `type` moves on from it while one name is
  // being tried.
  u16 initial_type;
  u16 type;
  u16 id;
  // Header, question name, then type and class.
  u8 packet[dns_max_query_name + 4];
  size_t length;
  // The requester's own encoded name, final zero included.
  size_t own_name_length;
  // A private copy; offset = the current domain, length = used up.
  dns_name search;
  // Counts over the whole lookup: neither a new query nor a new search domain sets it back.
  u32 cnames;
};

// The descriptor ends at dns_max_query_name, four bytes before the end of the packet, which keeps
// room for type and class. After the 12-byte header a name can take 267 - 12 = 255 bytes.
dns_name question_name(dns_query* q) { return dns_name{q->packet, dns_header_length, dns_max_query_name}; }

void dns_free(refcounter* counter) {
  dns_query* q = owner_at<dns_query>(counter, offsetof(dns_query, refcnt));
  free(q->search.data);
  free(q);
}

// Query ids come from the system random bit generator once it runs: an
// off-path host that could guess them could forge answers.
u16 new_query_id() {
  u16 id = 0;
  if (system_csprng.valid && csprng_generate(&system_csprng, nullptr, 0, false, &id, sizeof(id)) == 0) return id;
  return static_cast<u16>(random());
}

// Also false once dns_follow_cname has moved the offset to the end of the list.
bool search_left(const dns_query* q) { return q->search.data && q->search.offset < q->search.len; }

// Lays out own name, current search domain, type and class. For "host" the own name is 6 bytes (4,
// h, o, s, t, 0). The 13 bytes of "example.com" then start at 12 + 6 - 1 = 17, over the final
// zero. The name becomes 6 - 1 + 13 = 18 bytes, the type lands at offset 30 and the packet is 34
// bytes long.
[[nodiscard]] int dns_build_question(dns_query* q) {
  size_t name_len = q->own_name_length;
  if (search_left(q)) {
    dns_name tail{q->packet, dns_header_length + name_len - 1, dns_max_query_name};
    int copied = dns_copy_name(&q->search, &tail);
    if (copied < 0) return copied;
    name_len = name_len - 1 + static_cast<size_t>(copied);
  } else {
    q->packet[dns_header_length + name_len - 1] = 0;
  }
  // dns_copy_name stores only what fits but returns the full length, so a name that was cut off is
  // caught here instead of being sent.
  if (dns_header_length + name_len > dns_max_query_name) return malformed;
  u8* question = q->packet + dns_header_length + name_len;
  store_be16(question, q->type);
  store_be16(question + 2, class_in);
  q->length = dns_header_length + name_len + 4;
  return 0;
}

// Each sending, repeats included, draws a new id, so a late reply to an earlier sending no longer
// passes the id check in dns_receive.
void dns_send_query(dns_query* q) {
  backoff_start_default(&q->timer);
  q->id = new_query_id();
  store_be16(q->packet + hdr_id, q->id);
  // A lost query is sent again at the next expiry.
  (void)transfer_deliver_copy(&q->socket, q->packet, q->length);
}

void dns_finish(dns_query* q, int status) {
  backoff_stop(&q->timer);
  iface_terminate(&q->socket, status);
  iface_terminate(&q->resolv, status);
}

// A close without an error still means that no address came, so the requester must not see status
// 0.
void dns_socket_closed(dns_query* q, int status) {
  dns_finish(q, status ? status : error_code(errnum::econnaborted, errfile_dns));
}

// The address has to go out first, because dns_finish closes `resolv`.
void dns_report_address(dns_query* q) {
  resolve_report(&q->resolv, &q->result);
  dns_finish(q, 0);
}

// The first query leaves from here too: dns_lookup_start only starts the timer with a delay of 0.
void dns_timer_expired(backoff_timer* timer, u32 over_limit) {
  dns_query* q = owner_at<dns_query>(timer, offsetof(dns_query, timer));
  if (over_limit) {
    dns_finish(q, error_code(errnum::etimedout, errfile_dns));
    return;
  }
  dns_send_query(q);
}

bool from_server(const dns_query* q, const transfer_meta* meta) {
  if (!meta || !meta->source) return false;
  const socket_address* source = meta->source;
  if (source->family != q->server.family || source->port != q->server.port) return false;
  // The address field is sized for IPv6; for IPv4 just the first 4 bytes count.
  size_t size = q->server.family == socket_family::ipv6 ? 16 : 4;
  return memcmp(source->address, q->server.address, size) == 0;
}

// The question of the reply is ours: same name, type and class.
bool answers_question(dns_query* q, const dns_name* reply_name, size_t type_offset) {
  dns_name ours = question_name(q);
  if (dns_compare_names(reply_name, &ours) != 0) return false;
  // Type and class are the last four bytes of the packet, in network order as in the reply, so
  // they compare as raw bytes. The caller has checked that four bytes follow the reply's name.
  const u8* ours_type = q->packet + q->length - 4;
  return memcmp(static_cast<const u8*>(reply_name->data) + type_offset, ours_type, 4) == 0;
}

// The next query once a reply held nothing usable: AAAA, A and CNAME in
// turn, then the next search domain.
void dns_next_query(dns_query* q) {
  // With an IPv6 server a name is tried as AAAA, A, CNAME; with an IPv4 server, which starts at A,
  // as A, CNAME.
  if (q->type == type_aaaa) {
    q->type = type_a;
  } else if (q->type == type_a) {
    q->type = type_cname;
  } else {
    if (!search_left(q)) {
      dns_finish(q, no_such_name);
      return;
    }
    int next = dns_next_search_domain(&q->search);
    if (next < 0) {
      dns_finish(q, next);
      return;
    }
    q->search.offset = static_cast<size_t>(next);
    // The skip ends at the end of the list when no further domain follows.
    if (!search_left(q)) {
      dns_finish(q, no_such_name);
      return;
    }
    q->type = q->initial_type;
  }
  if (int rc = dns_build_question(q)) {
    dns_finish(q, rc);
    return;
  }
  dns_send_query(q);
}

// The question name becomes the CNAME's target.
[[nodiscard]] int dns_follow_cname(dns_query* q, const dns_name* target) {
  // The target is a complete name. Ending the search here keeps dns_build_question from appending
  // a domain to it.
  q->search.offset = q->search.len;
  dns_name dest = question_name(q);
  int len = dns_copy_name(target, &dest);
  if (len < 0) return len;
  if (dns_header_length + static_cast<size_t>(len) > dns_max_query_name) return malformed;
  q->own_name_length = static_cast<size_t>(len);
  return dns_build_question(q);
}

// A reply that fails a check gets an error return and nothing more: dns_finish is not called and
// the timer runs on, so a stray packet does not end the lookup.
int dns_receive(dns_query* q, iochunk_handle chunk, const transfer_meta* meta) {
  const u8* data = chunk->data;
  size_t len = iochunk_len(chunk.get());
  if (!from_server(q, meta)) return malformed;
  if (len < dns_header_length) return malformed;
  if (load_be16(data + hdr_id) != q->id) return malformed;
  if (!(load_be16(data + hdr_flags) & flag_response)) return malformed;
  if (load_be16(data + hdr_qdcount) != 1) return malformed;

  // The descriptor spans the whole message, because compression pointers count from its start.
  dns_name reply{const_cast<u8*>(data), dns_header_length, len};
  int past = dns_skip_name(&reply);
  if (past < 0) return past;
  size_t offset = static_cast<size_t>(past);
  if (offset + 4 > len) return malformed;
  if (!answers_question(q, &reply, offset)) return malformed;
  const size_t first_record = offset + 4;
  // Answer, authority and additional records are walked as one run. The sum needs 32 bits: it can
  // reach 3 * 65535 = 196605.
  const u32 records =
      u32{load_be16(data + hdr_ancount)} + load_be16(data + hdr_nscount) + load_be16(data + hdr_arcount);

  bool followed = false;
  offset = first_record;
  for (u32 i = 0; i < records; i++) {
    dns_name owner{const_cast<u8*>(data), offset, len};
    past = dns_skip_name(&owner);
    if (past < 0) return past;
    size_t fixed = static_cast<size_t>(past);
    if (fixed + rr_fixed > len) return malformed;
    u16 type = load_be16(data + fixed + rr_type);
    size_t rdlength = load_be16(data + fixed + rr_rdlength);
    size_t rdata = fixed + rr_fixed;
    if (rdata + rdlength > len) return malformed;
    // Moved on before the name is compared, so that a record passed over with `continue` leads to
    // the next one.
    offset = rdata + rdlength;

    // Taken anew for each record, since following a CNAME rewrites the question in the packet.
    dns_name current = question_name(q);
    int differs = dns_compare_names(&owner, &current);
    // A name that cannot be read (a pointer loop, say) spoils the reply.
    if (differs != 0 && !error_is(differs, errnum::enoent)) return differs;
    if (differs != 0) continue;
    if (type == type_a && rdlength >= 4) {
      q->result.family = socket_family::ipv4;
      // IPv4 fills 4 bytes of the field; the others are cleared because the template may have left
      // something there.
      memset(q->result.address, 0, sizeof(q->result.address));
      memcpy(q->result.address, data + rdata, 4);
      dns_report_address(q);
      return 0;
    }
    if (type == type_aaaa && rdlength >= 16) {
      q->result.family = socket_family::ipv6;
      memcpy(q->result.address, data + rdata, 16);
      dns_report_address(q);
      return 0;
    }
    if (type == type_cname) {
      // This cap also bounds the work on one reply, since each followed CNAME starts the walk over
      // the records again.
      if (++q->cnames > max_cnames) {
        dns_finish(q, error_code(errnum::eloop, errfile_dns));
        return 0;
      }
      // The name must end within its record data. Pointers lead backwards, so they can still reach
      // earlier names of the message.
      dns_name target{const_cast<u8*>(data), rdata, rdata + rdlength};
      if (int rc = dns_follow_cname(q, &target)) {
        dns_finish(q, rc);
        return 0;
      }
      followed = true;
      // The target's own records may come in the same reply.
      offset = first_record;
      // The loop's increment wraps this to 0, the first record.
      i = static_cast<u32>(-1);
    }
  }

  backoff_stop(&q->timer);
  if (followed) {
    // The target is asked for by the same type.
    dns_send_query(q);
  } else {
    dns_next_query(q);
  }
  return 0;
}

constexpr iface_op resolv_ops[] = {iface_op_entry<&iface_close, &dns_finish>()};
constexpr iface_desc resolv_desc = iface_desc_of<dns_query>(offsetof(dns_query, resolv), resolv_ops);
constexpr iface_op socket_ops[] = {
    iface_op_entry<&transfer_deliver, &dns_receive>(),
    iface_op_entry<&iface_close, &dns_socket_closed>(),
};
constexpr iface_desc socket_desc = iface_desc_of<dns_query>(offsetof(dns_query, socket), socket_ops);

}  // namespace

// A return of 0 means that the lookup is under way; the address or a later error arrives through
// `resolv`. With an error return `resolv` was never attached.
int dns_lookup_start(iface* resolv, const char* name, const socket_address* sa_template) {
  if (dns_server.family == socket_family::any) return no_server;
  auto* q = static_cast<dns_query*>(malloc_zeroed(sizeof(dns_query)));
  if (!q) return error_code(errnum::enomem, errfile_dns);
  q->refcnt.release = dns_free;
  iface_init(&q->resolv, &resolv_desc, &q->refcnt);
  iface_init(&q->socket, &socket_desc, &q->refcnt);
  backoff_init(&q->timer, dns_timer_expired, &q->refcnt);
  if (sa_template) q->result = *sa_template;
  // A copy, so a settings change does not move a running lookup to another server.
  q->server = dns_server;

  int rc = 0;
  // A name with a dot is taken as complete. One without a dot is asked for with a search domain
  // appended, as long as the list holds one.
  if (!strchr(name, '.') && dns_search.data && dns_search.len) {
    q->search.data = malloc(dns_search.len);
    if (!q->search.data) {
      rc = error_code(errnum::enomem, errfile_dns);
    } else {
      memcpy(q->search.data, dns_search.data, dns_search.len);
      q->search.len = dns_search.len;
      const u8* list = static_cast<const u8*>(q->search.data);
      while (q->search.offset < q->search.len && list[q->search.offset] == 0) q->search.offset++;
    }
  }
  q->initial_type = q->server.family == socket_family::ipv6 ? type_aaaa : type_a;
  q->type = q->initial_type;
  store_be16(q->packet + hdr_flags, flag_recursion_desired);
  store_be16(q->packet + hdr_qdcount, 1);
  if (rc == 0) {
    dns_name question = question_name(q);
    int len = dns_encode_name(name, &question);
    if (len < 0) {
      rc = len;
    } else if (dns_header_length + static_cast<size_t>(len) > dns_max_query_name) {
      rc = malformed;
    } else {
      q->own_name_length = static_cast<size_t>(len);
      rc = dns_build_question(q);
    }
  }
  if (rc == 0) rc = opener_open_socket(&q->socket, socket_kind::datagram, &q->server, nullptr);
  if (rc == 0) {
    backoff_start(&q->timer, 0);
    iface_attach_both(&q->resolv, resolv);
  } else {
    dns_finish(q, rc);
  }
  // Gives up this function's own reference; `q` must not be used after it.
  refcounter_drop(&q->refcnt);
  return rc;
}

int dns_settings_changed() {
  // Cleared first, so that a removed setting leaves family `any`, which dns_lookup_start refuses.
  dns_server = socket_address{};
  dns_server.port = be16::from_host(dns_port);
  u8 v6[16];
  in_addr v4{};
  if (cfg_fetch_ipv6(nullptr, &setting_dns6, v6) >= 0) {
    dns_server.family = socket_family::ipv6;
    memcpy(dns_server.address, v6, sizeof(v6));
  } else if (cfg_fetch_ipv4(nullptr, &setting_dns, &v4) >= 0) {
    dns_server.family = socket_family::ipv4;
    v4.s_addr.store(dns_server.address);
  }

  // Running lookups are not affected: each one holds its own copy of the list.
  free(dns_search.data);
  dns_search = dns_name{};
  void* list = nullptr;
  int len = cfg_fetch_copy_simple(nullptr, &setting_dnssl, &list);
  if (len > 0) {
    // The fetched buffer now belongs to dns_search and is freed at the next change.
    dns_search = dns_name{list, 0, static_cast<size_t>(len)};
    return 0;
  }
  free(list);
  char* domain = nullptr;
  if (cfg_fetch_string_copy(nullptr, &setting_domain, &domain) >= 0 && domain) {
    // With length 0 the encoder stores nothing and just returns the size to allocate.
    dns_name probe{nullptr, 0, 0};
    int need = dns_encode_name(domain, &probe);
    if (need > 0) {
      void* encoded = malloc(static_cast<size_t>(need));
      if (encoded) {
        dns_name out{encoded, 0, static_cast<size_t>(need)};
        if (dns_encode_name(domain, &out) == need) {
          dns_search = out;
        } else {
          free(encoded);
        }
      }
    }
  }
  free(domain);
  return 0;
}

}  // namespace vesk
