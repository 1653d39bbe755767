// HTTP client transactions.
#include "net/protocols/http.h"

#include "core.h"
#include "settings.h"

namespace vesk {

constexpr http_method http_get = {"GET"};
constexpr http_method http_post = {"POST"};

namespace {

constexpr int malformed = error_code(errnum::einval, errfile_http);
constexpr int unsupported = error_code(errnum::enotsup, errfile_http);
// The body ran past its announced length, or the connection closed before reaching it.
constexpr int body_length_wrong = error_code(errnum::eio, errfile_http, 2);
constexpr int unexpected_data = error_code(errnum::eproto, errfile_http);
constexpr int cut_short = error_code(errnum::epipe, errfile_http);
constexpr int no_memory = error_code(errnum::enomem, errfile_http);
constexpr int redirect_loop = error_code(errnum::eloop, errfile_http);
constexpr int unsafe_text = error_code(errnum::einval, errfile_http, 3);
constexpr int head_too_long = error_code(errnum::emsgsize, errfile_http, 1);
constexpr int chunk_line_too_long = error_code(errnum::emsgsize, errfile_http, 2);

// What a transaction hands to the one that its receiver opens on the
// Location: the redirect count and the host that may have the login
// credentials. Set only around transfer_redirect.
struct redirect_hand_on {
  u32 redirects;
  const char* login_host;
};
// http_transaction_open takes the values and resets them at once, so they reach one transaction at
// most.
constinit redirect_hand_on handed_on = {0, nullptr};

void http_free(refcounter* counter);
void http_step(http_transaction* txn);
void http_close(http_transaction* txn, int status);
void http_reopen_expired(backoff_timer* timer, u32 over_limit);
[[nodiscard]] int http_tx_request(http_transaction* txn);
[[nodiscard]] int http_rx_response(http_transaction* txn, iochunk_handle* chunk);
[[nodiscard]] int http_rx_trailers(http_transaction* txn, iochunk_handle* chunk);
[[nodiscard]] int http_identity_init(http_transaction* txn);
[[nodiscard]] int http_rx_identity(http_transaction* txn, iochunk_handle* chunk);
void http_identity_close(http_transaction* txn, int status);
[[nodiscard]] int http_done(http_transaction* txn);

// Nothing may arrive before the request is sent: without a receive function, conn_deliver fails
// the transaction.
constexpr http_rx_state request_state = {http_tx_request, nullptr, http_close_unexpected};
constexpr http_rx_state response_state = {nullptr, http_rx_response, http_close_unexpected};
constexpr http_rx_state trailer_state = {nullptr, http_rx_trailers, http_close_unexpected};
constexpr http_coding identity_coding = {
    "identity", http_identity_init, {nullptr, http_rx_identity, http_identity_close}};

// ---- Interfaces ----------------------------------------------------------

int data_blockdev_capacity(http_transaction*, iface*) { return unsupported; }
int data_blockdev_read(http_transaction*, iface*, u64, u32, void*, u64) { return unsupported; }
int data_blockdev_describe(http_transaction*, void*, void*) { return unsupported; }

int content_deliver(http_transaction* txn, iochunk_handle chunk, const transfer_meta* meta) {
  // Bodies of failed responses are dropped.
  if (txn->response.status != 0) return 0;
  return transfer_deliver(&txn->data, chunk.take(), meta);
}

// Without a buffer to write to directly, the body of a failed response cannot get into the
// receiver's data; content_deliver drops what is delivered instead.
databuf* content_databuf(http_transaction* txn) {
  if (txn->response.status != 0) return nullptr;
  return databuf_find(&txn->data);
}

int conn_deliver(http_transaction* txn, iochunk_handle chunk, const transfer_meta*) {
  // One chunk can hold the end of the head and the start of the body. A receive function takes its
  // part and may change the state, so the state is read again each round; a function that takes
  // the whole chunk ends the loop.
  while (chunk && iochunk_len(chunk.get())) {
    // http_done leaves no state behind, so bytes after the end of a response fail here.
    if (!txn->state || !txn->state->receive) {
      http_close(txn, unexpected_data);
      return unexpected_data;
    }
    if (int rc = txn->state->receive(txn, &chunk)) {
      http_close(txn, rc);
      return rc;
    }
  }
  return 0;
}

// What a close means depends on the state: it may end a body of unknown length, but it is an error
// in the middle of a head.
void conn_close(http_transaction* txn, int status) {
  iface_reset(&txn->conn, status);
  if (txn->state) txn->state->close(txn, status);
}

void http_reopen(http_transaction* txn);

// Window changes on `data` and on `conn` both lead to http_step, since the request waits for both
// windows and either may open last.
constexpr iface_op data_ops[] = {
    iface_op_entry<&transfer_window_changed, &http_step>(),
    iface_op_entry<&iface_close, &http_close>(),
    iface_op_entry<&blockdev_read_capacity, &data_blockdev_capacity>(),
    iface_op_entry<&blockdev_read, &data_blockdev_read>(),
    iface_op_entry<&blockdev_describe, &data_blockdev_describe>(),
};
constexpr iface_op content_ops[] = {
    iface_op_entry<&transfer_deliver, &content_deliver>(),
    iface_op_entry<&databuf_find, &content_databuf>(),
    iface_op_entry<&iface_close, &http_close>(),
};
constexpr iface_op transfer_ops[] = {
    iface_op_entry<&iface_close, &http_close>(),
};
constexpr iface_op conn_ops[] = {
    iface_op_entry<&transfer_deliver, &conn_deliver>(),
    iface_op_entry<&transfer_window_changed, &http_step>(),
    iface_op_entry<&connpool_ask_reopen, &http_reopen>(),
    iface_op_entry<&iface_close, &conn_close>(),
};

constexpr size_t data_at = offsetof(http_transaction, data);
constexpr size_t content_at = offsetof(http_transaction, content);
constexpr size_t transfer_at = offsetof(http_transaction, transfer);
constexpr size_t conn_at = offsetof(http_transaction, conn);

// The body passes `conn`, the decoder, `transfer`, `content` and `data` in this order. `transfer`
// and `content` are attached to each other, which leaves a place between them where the response
// status decides about the data.
constexpr iface_desc data_desc =
    iface_desc_of<http_transaction>(data_at, data_ops, iface_passthru(data_at, content_at));
constexpr iface_desc content_desc =
    iface_desc_of<http_transaction>(content_at, content_ops, iface_passthru(content_at, data_at));
constexpr iface_desc transfer_desc =
    iface_desc_of<http_transaction>(transfer_at, transfer_ops, iface_passthru(transfer_at, conn_at));
constexpr iface_desc conn_desc = iface_desc_of<http_transaction>(conn_at, conn_ops);

// One shot: http_step runs once for each bgproc_add, so opening and reopening both add the
// process.
constexpr bgproc_desc process_desc = bgproc_desc_of(http_transaction, process, http_step, bgproc_schedule::one_shot);

// Text that goes into the request line or a header: no control bytes,
// which would end the line early and let a URI field write headers of its
// own.
bool text_is_safe(const char* text) {
  // Read as unsigned bytes, so 0x80 and above pass; as signed characters they would count as less
  // than 0x20.
  for (const u8* p = reinterpret_cast<const u8*>(text); *p; p++)
    if (*p < 0x20 || *p == 0x7f) return false;
  return true;
}

// Keeps a null buffer null in the measuring passes, where an offset must not be added to it.
char* at(char* buffer, u64 offset) { return buffer ? buffer + offset : nullptr; }

// The URI's path ("/" when it has none) and query, escaped as in any URI.
u64 format_target(const uri_parts* uri, char* buffer, u64 size) {
  uri_parts target{};
  target.path = uri->path ? uri->path : "/";
  target.query = uri->query;
  return uri_to_text(&target, buffer, size);
}

u64 format_host(const uri_parts* uri, char* buffer, u64 size) {
  uri_parts host{};
  host.host = uri->host;
  host.port = uri->port;
  return uri_to_text(&host, buffer, size);
}

// A length that does not fit must be refused, while a waiting time that does not fit is simply a
// very long one.
enum class overflow { fails, saturates };

// Decimal digits only, every one of them; false for anything else. A value
// past 64 bits fails, or becomes all ones.
bool parse_decimal(const char* text, u64* out, overflow on_overflow = overflow::fails) {
  if (!*text) return false;
  u64 value = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    u32 digit = static_cast<u32>(*p - '0');
    // Tests value * 10 + digit against the maximum without computing it. At 1844674407370955161
    // the digit 5 still fits and gives the largest 64-bit value; the digit 6 does not.
    if (value > (~u64{0} - digit) / 10) {
      if (on_overflow == overflow::fails) return false;
      value = ~u64{0};
      // The loop goes on so that the remaining characters are still checked. The value stays at
      // the maximum, as the test above holds for each further digit.
      continue;
    }
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

// Hexadecimal digits only, every one of them, within 63 bits so that the
// offsets built from it stay valid seeks.
bool parse_hex(const char* text, u64* out) {
  if (!*text) return false;
  u64 value = 0;
  for (const char* p = text; *p; p++) {
    u32 digit = char_digit_value(static_cast<u8>(*p));
    if (digit >= 16) return false;
    if (value > (u64{1} << 59)) return false;
    value = value << 4 | digit;
  }
  *out = value;
  return true;
}

// The decoder's output and the content interface, linked afresh for the
// next response: nothing that the last one left there reaches the next.
void relink_body_path(http_transaction* txn) {
  iface_mute(&txn->transfer);
  iface_mute(&txn->content);
  iface_detach(&txn->transfer);
  iface_detach(&txn->content);
  // The descriptors are set again after the muting, so that both interfaces have their operations
  // back before they are attached.
  txn->transfer.desc = &transfer_desc;
  txn->content.desc = &content_desc;
  iface_attach_both(&txn->transfer, &txn->content);
}

void clear_response(http_transaction* txn) {
  // The text is released before the assignment, which would otherwise lose the pointer to it.
  // `location` points into that text and goes with it.
  line_collector_clear(&txn->response.headers);
  txn->response = http_response{};
}

// ---- Lifecycle -------------------------------------------------------------

void http_free(refcounter* counter) {
  auto* txn = owner_at<http_transaction>(counter, offsetof(http_transaction, refcnt));
  line_collector_clear(&txn->response.headers);
  line_collector_clear(&txn->chunk_line);
  http_auth_forget_login(txn);
  uri_unref(txn->uri);
  free(txn);
}

// Called by the process and by window changes, so it may come at any time; without a transmit
// function in the current state it does nothing.
void http_step(http_transaction* txn) {
  if (!txn->state || !txn->state->transmit) return;
  // The request waits for the receiver's window too, so the response does not start before there
  // is a place for it.
  if (!transfer_window(&txn->conn) || !transfer_window(&txn->data)) return;
  if (int rc = txn->state->transmit(txn)) http_close(txn, rc);
}

void http_close(http_transaction* txn, int status) {
  bgproc_remove(&txn->process);
  backoff_stop(&txn->retry);
  iface_terminate(&txn->conn, status);
  // `content` is attached to `transfer`, whose close operation is this function as well. Muting
  // `transfer` first keeps the closing of `content` from coming back here.
  iface_mute(&txn->transfer);
  iface_terminate(&txn->content, status);
  iface_terminate(&txn->transfer, status);
  iface_terminate(&txn->data, status);
}

// Serves both the retry timer and the pool's request for a new connection. The URI kept in the
// transaction is opened again and the whole request is sent once more.
void http_reopen(http_transaction* txn) {
  iface_reset(&txn->conn, error_code(errnum::ecanceled, errfile_http));
  if (int rc = http_conn_open(&txn->conn, txn->uri)) {
    http_close(txn, rc);
    return;
  }
  // Set only after the open has worked; the process then sends the request through http_step.
  txn->state = &request_state;
  bgproc_add(&txn->process);
}

void http_reopen_expired(backoff_timer* timer, u32) {
  http_reopen(owner_at<http_transaction>(timer, offsetof(http_transaction, retry)));
}

// ---- Request -----------------------------------------------------------------

int http_tx_request(http_transaction* txn) {
  i64 length = http_format_request(txn, nullptr, 0);
  if (length < 0) return static_cast<int>(length);
  // The extra byte is for the terminator that the formatter writes, which needs a place even when
  // no body follows.
  u64 total = static_cast<u64>(length) + 1 + txn->body_length;
  iochunk_handle chunk = transfer_alloc_chunk(&txn->conn, total);
  if (!chunk) return no_memory;
  char* head = static_cast<char*>(iochunk_put(chunk.get(), static_cast<size_t>(length)));
  // The terminator goes into the tailroom and is overwritten by the body.
  if (http_format_request(txn, head, length + 1) != length) return malformed;
  if (txn->body_length)
    memcpy(iochunk_put(chunk.get(), static_cast<size_t>(txn->body_length)), txn->body,
           static_cast<size_t>(txn->body_length));
  if (int rc = transfer_deliver_plain(&txn->conn, chunk.take())) return rc;
  // Not done earlier, because the header writers are handed the transaction and can still read the
  // last response while the request is built.
  clear_response(txn);
  txn->state = &response_state;
  return 0;
}

// ---- Response head -------------------------------------------------------------

int parse_status_line(http_transaction* txn, char* line) {
  if (strncmp(line, "HTTP/", 5) != 0) return malformed;
  const char* version = line + 5;
  // Versions 0.x and 1.0 start without keep-alive, the others with it. A Connection header is read
  // later and can change this.
  if (!(version[0] == '0' || strncmp(version, "1.0", 3) == 0)) txn->response.flags |= http_resp_keepalive;
  char* p = line;
  while (*p && *p != ' ' && *p != '\t') p++;
  while (*p == ' ' || *p == '\t') p++;
  // strtoul would also accept a sign, so the first character is checked here.
  if (*p < '0' || *p > '9') return malformed;
  char* end;
  u64 code = strtoul(p, &end, 10);
  if (*end != ' ' && *end != '\t') return malformed;
  // Clamped, not truncated: 4294967496 is 2^32 + 200 and would otherwise turn into 200.
  txn->response.code = code > 0xffffffffu ? 0xffffffffu : static_cast<u32>(code);
  txn->response.status = http_status_of(txn->response.code);
  return 0;
}

int parse_header_line(http_transaction* txn, char* line) {
  // Split at the first ": ", so a value may contain the same two characters again.
  char* separator = strstr(line, ": ");
  if (!separator) return malformed;
  *separator = 0;
  char* value = separator + 2;
  for (const http_header_reader& reader : http_header_readers) {
    // The value is passed as a pointer into the collected text. A reader may keep it until
    // clear_response; headers without a reader are passed over.
    if (strcasecmp(reader.name, line) == 0) return reader.read(txn, value);
  }
  return 0;
}

// Feeds the collector from the chunk but never past `http_line_max`
// bytes: the server decides how long its text runs, and a head or a line
// that never ends would otherwise take the whole heap. The caller fails
// what reached the bound unfinished.
int collect_bounded(line_collector* collector, iochunk_handle* chunk) {
  // Cannot wrap, because the collector is never fed beyond http_line_max.
  u64 room = http_line_max - collector->length;
  u64 length = iochunk_len(chunk->get());
  int taken = line_collector_append(collector, (*chunk)->data, length < room ? length : room);
  if (taken < 0) return taken;
  // Just the bytes taken are removed; the rest stays in the chunk for the next receive function.
  iochunk_pull(chunk->get(), static_cast<size_t>(taken));
  return 0;
}

bool collector_full(const line_collector* collector) { return collector->length >= http_line_max; }

int http_rx_response(http_transaction* txn, iochunk_handle* chunk) {
  line_collector* headers = &txn->response.headers;
  if (int rc = collect_bounded(headers, chunk)) return rc;
  const char* last = line_collector_line(headers);
  // No line yet, or one that is not empty, means that the head goes on, and the 0 waits for more
  // data. With a full collector more data could not be taken, so that case is an error.
  if (!last || *last) return collector_full(headers) ? head_too_long : 0;

  // The collected lines lie one after another, each ended by a 0 byte;
  // the empty one at the end closes the block.
  char* line = headers->text;
  // Points at the 0 byte of the closing empty line, where the loop stops. With "HTTP/1.1 200 OK"
  // and "Server: x" the lines start at 0 and 16, and the empty one at 26.
  char* block_end = headers->text + headers->length - 1;
  if (int rc = parse_status_line(txn, line)) return rc;
  // Parsing cuts a line in two, so the next one is found first.
  for (line += strlen(line) + 1; line < block_end;) {
    char* next = line + strlen(line) + 1;
    if (int rc = parse_header_line(txn, line)) return rc;
    line = next;
  }

  http_response& response = txn->response;
  if ((response.flags & http_resp_length_known) && response.content_length) {
    // A receiver with a growable buffer sizes it once.
    (void)transfer_seek(&txn->transfer, static_cast<i64>(response.content_length));
    (void)transfer_seek(&txn->transfer, 0);
  }
  const http_coding* coding = response.coding ? response.coding : &identity_coding;
  // Set before init, because init may finish the response at once and http_done then clears the
  // state; set afterwards, it would bring a finished response back to life.
  txn->state = &coding->state;
  return coding->init(txn);
}

// ---- Bodies ----------------------------------------------------------------------

int http_identity_init(http_transaction* txn) {
  const http_response& response = txn->response;
  // With an announced length of 0 no data will come to trigger the completion, so it happens here.
  if ((response.flags & http_resp_length_known) && response.content_length == 0) return http_done(txn);
  return 0;
}

int http_rx_identity(http_transaction* txn, iochunk_handle* chunk) {
  const http_response& response = txn->response;
  bool known = response.flags & http_resp_length_known;
  txn->received += iochunk_len(chunk->get());
  // Checked before delivery, so no chunk that runs past the announced length reaches the receiver.
  if (known && txn->received > response.content_length) return body_length_wrong;
  if (int rc = transfer_deliver_plain(&txn->transfer, chunk->take())) return rc;
  if (known && txn->received == response.content_length) return http_done(txn);
  return 0;
}

void http_identity_close(http_transaction* txn, int status) {
  if (status == 0) {
    // The server's close ends a body of unannounced length; one that
    // was announced was cut short.
    status = (txn->response.flags & http_resp_length_known) ? body_length_wrong : http_done(txn);
    // A 0 from http_done means that it has already closed the transaction, redirected it or
    // started a retry, so nothing may be closed here.
    if (status == 0) return;
  }
  http_close(txn, status);
}

int http_rx_trailers(http_transaction* txn, iochunk_handle* chunk) {
  if (int rc = collect_bounded(&txn->chunk_line, chunk)) return rc;
  const char* line = line_collector_line(&txn->chunk_line);
  if (!line) return collector_full(&txn->chunk_line) ? head_too_long : 0;
  // Read before the collector is cleared, since `line` points into it. Trailer lines are dropped;
  // the empty one ends the response.
  bool end = !*line;
  line_collector_clear(&txn->chunk_line);
  return end ? http_done(txn) : 0;
}

// ---- Completion ------------------------------------------------------------------

int redirect(http_transaction* txn) {
  if (txn->redirects >= http_max_redirects) return redirect_loop;
  refptr<uri_parts> reference = adopt_ref(uri_from_text(txn->response.location));
  if (!reference) return no_memory;
  // Relative to this transaction's URI: the working URI may name another
  // server altogether.
  refptr<uri_parts> target = adopt_ref(uri_relative_to(txn->uri, reference.get()));
  if (!target) return no_memory;
  // The receiver opens the new transaction inside transfer_redirect, which is when the values are
  // picked up. They are reset afterwards because the target may be opened by something that does
  // not take them.
  handed_on = {txn->redirects + 1, txn->login_host};
  int rc = transfer_redirect(&txn->data, open_target::uri(target.get()));
  handed_on = {0, nullptr};
  if (rc) return rc;
  // The receiver has been handed to the new transaction, so this one ends without an error.
  http_close(txn, 0);
  return 0;
}

// Ends one response, not always the transaction. Success closes it, a Location redirects it, a
// retry starts the request again later, and otherwise the status error is returned for the caller
// to close with.
int http_done(http_transaction* txn) {
  http_response& response = txn->response;
  // Must come before the reset below, while the connection is still attached.
  if (response.flags & http_resp_keepalive) connpool_offer_reuse(&txn->conn);
  iface_reset(&txn->conn, 0);
  txn->state = nullptr;

  if (response.status == 0) {
    // The close travels from `transfer` to `content`, whose close operation is http_close, so the
    // receiver hears of the end behind the last data.
    iface_terminate(&txn->transfer, 0);
    return 0;
  }
  // Looked at only for failed responses, since success has returned above; it goes before a retry
  // when a response asks for both.
  if (response.location) return redirect(txn);
  if (response.flags & http_resp_retry) {
    if (response.challenged) {
      txn->auth = response.challenged;
      if (int rc = txn->auth->prepare(txn)) return rc;
    } else {
      // The challenge answered before went with its response (a 503
      // after the answer): the retry asks afresh and is challenged again.
      txn->auth = nullptr;
    }
    relink_body_path(txn);
    // Both counts belong to the body that was just dropped; the next response starts from zero.
    txn->received = 0;
    txn->chunk_left = 0;
    // Seconds times ticks per second, widened first so that the product is made in 64 bits.
    // http_reopen_expired then opens the connection anew.
    backoff_start(&txn->retry, u64{response.retry_after} * efi_tick_rate());
    return 0;
  }
  return response.status;
}

}  // namespace

// ---- Shared with the other decoders and the tables ----------------------------

void http_close_unexpected(http_transaction* txn, int status) { http_close(txn, status ? status : cut_short); }

int http_init_nothing(http_transaction*) { return 0; }

// Alternates between two modes: with `chunk_left` above 0 the bytes are body data, otherwise they
// are collected as a line with the next size. Each call handles one piece, and conn_deliver calls
// again for what remains.
int http_rx_chunked(http_transaction* txn, iochunk_handle* chunk) {
  if (txn->chunk_left) {
    size_t length = iochunk_len(chunk->get());
    u64 left = txn->chunk_left;
    // Often a buffer holds exactly the rest of a chunk and its line break, as 7 bytes "hello\r\n"
    // with 5 left. Cutting off the break lets the buffer be passed on without a copy. The next
    // line is then a size directly, which works because an empty line is skipped below, not
    // demanded.
    if (length == left + 2 && memcmp((*chunk)->data + left, "\r\n", 2) == 0) {
      iochunk_unput(chunk->get(), 2);
      length -= 2;
    }
    iochunk_handle piece;
    if (length <= left) {
      piece = chunk->take();
    } else {
      // More than this chunk's data is present, so its part is copied out and the rest stays for
      // the next round.
      piece = transfer_alloc_chunk(&txn->transfer, left);
      if (!piece) return no_memory;
      memcpy(iochunk_put(piece.get(), static_cast<size_t>(left)), (*chunk)->data, static_cast<size_t>(left));
      iochunk_pull(chunk->get(), static_cast<size_t>(left));
    }
    u64 taken = iochunk_len(piece.get());
    txn->received += taken;
    txn->chunk_left -= taken;
    return transfer_deliver_plain(&txn->transfer, piece.take());
  }

  if (int rc = collect_bounded(&txn->chunk_line, chunk)) return rc;
  const char* line = line_collector_line(&txn->chunk_line);
  if (!line) return collector_full(&txn->chunk_line) ? chunk_line_too_long : 0;
  if (!*line) {
    // The line break after a chunk's data.
    line_collector_clear(&txn->chunk_line);
    return 0;
  }
  u64 size;
  bool ok = parse_hex(line, &size);
  // Cleared once the size has been parsed, since `line` points into the collector, and before the
  // error return, so that the next line starts empty either way.
  line_collector_clear(&txn->chunk_line);
  if (!ok) return malformed;
  (void)transfer_seek(&txn->transfer, static_cast<i64>(txn->received + size));
  (void)transfer_seek(&txn->transfer, static_cast<i64>(txn->received));
  // A size of 0 is the last chunk; the trailers follow it.
  txn->chunk_left = size;
  if (size == 0) txn->state = &trailer_state;
  return 0;
}

// Sorts by the hundreds, so 204 counts as success like 200. The 3xx error surfaces only when the
// response has neither a Location nor a retry. Codes outside 200 to 599 take the default.
int http_status_of(u32 code) {
  switch (code / 100) {
    case 2: return 0;
    case 3: return error_code(errnum::exdev, errfile_http, 3);
    case 4:
      switch (code) {
        case 401: return error_code(errnum::eacces, errfile_http, 1);
        case 403: return error_code(errnum::eperm, errfile_http, 1);
        case 404: return error_code(errnum::enoent, errfile_http, 1);
        default: return error_code(errnum::eio, errfile_http, 4);
      }
    case 5: return error_code(errnum::eio, errfile_http, 5);
    default: return error_code(errnum::eio, errfile_http, 1);
  }
}

// Used for measuring with a null buffer and for writing, and returns the full length both times. A
// writer that returns 0 leaves its header out; a negative value fails the request.
i64 http_format_request(http_transaction* txn, char* buffer, i64 size) {
  u64 length = snprintf_clamped(buffer, size, "%s %s HTTP/1.1\r\n", txn->method->name, txn->target);
  for (const http_header_writer& writer : http_header_writers) {
    int value_length = writer.write(txn, nullptr, 0);
    if (value_length < 0) return value_length;
    if (value_length == 0) continue;
    // The remaining size is signed: in the measuring pass, with size 0, it is negative from the
    // first header on.
    length += snprintf_clamped(at(buffer, length), size - static_cast<i64>(length), "%s: ", writer.name);
    length += static_cast<u64>(writer.write(txn, at(buffer, length), size - static_cast<i64>(length)));
    length += snprintf_clamped(at(buffer, length), size - static_cast<i64>(length), "\r\n");
  }
  length += snprintf_clamped(at(buffer, length), size - static_cast<i64>(length), "\r\n");
  return static_cast<i64>(length);
}

// ---- Request headers -------------------------------------------------------------

int http_write_content_length(http_transaction* txn, char* buffer, i64 size) {
  // Tests the pointer and not the length, so an empty form is still announced with length 0, while
  // a request without a body has no such header.
  if (!txn->body) return 0;
  return static_cast<int>(snprintf_clamped(buffer, size, "%ld", static_cast<i64>(txn->body_length)));
}

int http_write_content_type(http_transaction* txn, char* buffer, i64 size) {
  if (!txn->content_type) return 0;
  return static_cast<int>(snprintf_clamped(buffer, size, "%s", txn->content_type));
}

int http_write_connection(http_transaction*, char* buffer, i64 size) {
  return static_cast<int>(snprintf_clamped(buffer, size, "keep-alive"));
}

int http_write_user_agent(http_transaction*, char* buffer, i64 size) {
  return static_cast<int>(snprintf_clamped(buffer, size, "%s/%s", product_name, builtin_version_text()));
}

int http_write_host(http_transaction* txn, char* buffer, i64 size) {
  return static_cast<int>(snprintf_clamped(buffer, size, "%s", txn->host));
}

// ---- Response headers ------------------------------------------------------------

int http_read_retry_after(http_transaction* txn, char* value) {
  u64 seconds;
  // A value that is not a plain number, such as a date, gives the default delay. One too large for
  // 64 bits becomes all ones and is capped on the next line.
  if (!parse_decimal(value, &seconds, overflow::saturates)) seconds = http_default_retry_after;
  txn->response.retry_after = seconds > http_max_retry_after ? http_max_retry_after : static_cast<u32>(seconds);
  txn->response.flags |= http_resp_retry;
  return 0;
}

// No content coding is offered, so none is undone: the body is delivered
// as it came.
int http_read_content_encoding(http_transaction*, char*) { return 0; }

int http_read_content_length(http_transaction* txn, char* value) {
  if (!parse_decimal(value, &txn->response.content_length)) return malformed;
  // The length is later used as a signed seek offset, so it has to stay within 63 bits.
  if (txn->response.content_length > u64{0x7fffffffffffffff}) return malformed;
  txn->response.flags |= http_resp_length_known;
  return 0;
}

// Headers are read after the status line, so this replaces the default taken from the HTTP
// version. Any value but these two fails the response.
int http_read_connection(http_transaction* txn, char* value) {
  if (strcasecmp(value, "keep-alive") == 0) {
    txn->response.flags |= http_resp_keepalive;
  } else if (strcasecmp(value, "close") == 0) {
    txn->response.flags &= ~http_resp_keepalive;
  } else {
    return unsupported;
  }
  return 0;
}

int http_read_transfer_encoding(http_transaction* txn, char* value) {
  for (const http_coding& coding : http_codings) {
    if (strcasecmp(coding.name, value) == 0) {
      txn->response.coding = &coding;
      return 0;
    }
  }
  // Without its decoder the end of the body could not be found, so an unknown coding fails the
  // response.
  return unsupported;
}

int http_read_location(http_transaction* txn, char* value) {
  // Points into the collected head, so it is valid until clear_response.
  txn->response.location = value;
  return 0;
}

// ---- Opening -----------------------------------------------------------------------

u64 http_form_format(const param_list* params, char* buffer, u64 size) {
  u64 length = 0;
  // Stops at 0 when the text is longer than the buffer, where a plain subtraction would wrap.
  auto room = [&]() -> u64 { return length < size ? size - length : 0; };
  list_for_each(node, const_cast<list_node*>(&params->params)) {
    auto* param = list_entry(node, request_param, links);
    // Zero only for the first parameter, as each one adds at least its "=". Two parameters give
    // "a=b&c=d", 7 bytes.
    if (length) {
      // One byte is always kept for the terminator, which is written at the end.
      if (room() > 1) buffer[length] = '&';
      length++;
    }
    length += uri_escape_field_text(uri_field::scheme, param->name, at(buffer, length), room());
    if (room() > 1) buffer[length] = '=';
    length++;
    length += uri_escape_field_text(uri_field::scheme, param->value, at(buffer, length), room());
  }
  if (buffer && size) buffer[length < size ? length : size - 1] = 0;
  return length;
}

int http_transaction_open(iface* xfer, const http_method* method, uri_parts* uri, const char* content_type,
                          const void* body, u64 body_length) {
  // Taken and reset before the first return, so that a failed open does not leave the values to a
  // later transaction.
  redirect_hand_on from = handed_on;
  handed_on = {0, nullptr};
  if (!uri->host) return malformed;
  // After a redirect this is still the host of the first transaction, so a redirect to another
  // server does not make that server the login host.
  const char* login_host = from.login_host ? from.login_host : uri->host;
  u64 target_length = format_target(uri, nullptr, 0);
  u64 host_length = format_host(uri, nullptr, 0);
  u64 login_host_length = strlen(login_host);
  // Structure, target, host, login host and body share one allocation in this order. For "/a", "h"
  // and "h" the texts take 3 + 2 + 2 = 7 bytes, and the body follows them directly.
  u64 texts = target_length + 1 + host_length + 1 + login_host_length + 1;
  // Written as a subtraction, because the sum itself could wrap and lead to an allocation that is
  // too small.
  if (body_length > ~u64{0} - texts - sizeof(http_transaction)) return no_memory;
  auto* txn = static_cast<http_transaction*>(malloc_zeroed(sizeof(http_transaction) + texts + body_length));
  if (!txn) return no_memory;
  txn->refcnt.release = http_free;
  char* target = reinterpret_cast<char*>(txn + 1);
  char* host = target + target_length + 1;
  format_target(uri, target, target_length + 1);
  format_host(uri, host, host_length + 1);
  char* login_copy = host + host_length + 1;
  memcpy(login_copy, login_host, login_host_length + 1);
  txn->target = target;
  txn->host = host;
  txn->login_host = login_copy;
  if (body) {
    u8* copy = reinterpret_cast<u8*>(login_copy + login_host_length + 1);
    memcpy(copy, body, static_cast<size_t>(body_length));
    txn->body = copy;
    txn->body_length = body_length;
    // Only the pointer is kept, so the text must outlive the transaction; http_uri_open passes a
    // literal.
    txn->content_type = content_type;
  }
  txn->method = method;
  txn->redirects = from.redirects;

  iface_init(&txn->data, &data_desc, &txn->refcnt);
  iface_init(&txn->content, &content_desc, &txn->refcnt);
  iface_init(&txn->transfer, &transfer_desc, &txn->refcnt);
  iface_init(&txn->conn, &conn_desc, &txn->refcnt);
  iface_attach_both(&txn->transfer, &txn->content);
  bgproc_init(&txn->process, &process_desc, &txn->refcnt);
  backoff_init(&txn->retry, http_reopen_expired, &txn->refcnt);
  // Kept for reopening the connection and as the base of a relative Location.
  txn->uri = uri_ref(uri);
  txn->state = &request_state;

  int rc = 0;
  // Escaping keeps control bytes out of both texts; checked all the same,
  // since they go into the request as they are.
  if (!text_is_safe(target) || !text_is_safe(host)) rc = unsafe_text;
  if (!rc) rc = http_conn_open(&txn->conn, uri);
  if (!rc) {
    // Nothing is sent from here: the process runs http_step, which waits for both windows.
    bgproc_add(&txn->process);
    iface_attach_both(&txn->data, xfer);
  } else {
    // The receiver was not attached, so it learns of the failure from the return value alone.
    http_close(txn, rc);
  }
  // Gives up the reference held during the set-up; after a failure it may be the last, so `txn` is
  // not touched again.
  refcounter_drop(&txn->refcnt);
  return rc;
}

// A URI with parameters becomes a POST of the encoded form, one without them a plain GET.
int http_uri_open(iface* xfer, uri_parts* uri) {
  const param_list* params = uri->params.get();
  if (!params) return http_transaction_open(xfer, &http_get, uri, nullptr, nullptr, 0);
  u64 length = http_form_format(params, nullptr, 0);
  char* form = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (!form) return no_memory;
  http_form_format(params, form, length + 1);
  int rc = http_transaction_open(xfer, &http_post, uri, "application/x-www-form-urlencoded", form, length);
  // The transaction has copied the body by now or has failed, so the form can go in both cases.
  free(form);
  return rc;
}

}  // namespace vesk
