// The face of the core services: the freestanding runtime library (memory,
// strings, formatting, heap), error codes, reference counters, lists and
// interfaces, I/O buffers and data transfer, processes and the life cycle,
// retry timers, the job monitor, URIs, openers and the downloader,
// connection pools, the console core, socket addresses and IPv4 address
// text, byte order, and the small encodings. Every subsystem builds on all of it.
#pragma once

#include "core/backoff.h"
#include "core/base16.h"
#include "core/base64.h"
#include "core/bgproc.h"
#include "core/bitvec.h"
#include "core/blockdev.h"
#include "core/byteorder.h"
#include "core/connpool.h"
#include "core/console.h"
#include "core/crc32.h"
#include "core/databuf.h"
#include "core/errfile.h"
#include "core/errors.h"
#include "core/fetcher.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/iface.h"
#include "core/iochunk.h"
#include "core/iochunk_queue.h"
#include "core/ipv4_text.h"
#include "core/jobmon.h"
#include "core/lifecycle.h"
#include "core/line_collector.h"
#include "core/list.h"
#include "core/open.h"
#include "core/refcount.h"
#include "core/refptr.h"
#include "core/socket_address.h"
#include "core/string.h"
#include "core/table.h"
#include "core/types.h"
#include "core/uri.h"
#include "core/uuid.h"
#include "core/version.h"
#include "core/xfer.h"
#include "platform.h"
