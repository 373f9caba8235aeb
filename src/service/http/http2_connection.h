// HTTP/2 with prior knowledge on one connection. Streams are routed as they
// arrive, so a stream whose handler blocks holds up none of the others.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include <nghttp2/nghttp2.h>

#include "connection_socket.h"
#include "http/connection_registry.h"
#include "http/request_pipeline.h"

namespace helper::http {

// Serves `socket` as HTTP/2; `buffer` holds the octets already read,
// starting with the 24-octet connection preface. What the connection holds
// (its nghttp2 session included) is charged to `registration`.
void ServeHttp2(ConnectionSocket socket, boost::beast::flat_buffer buffer,
                const ServerContext& context, ConnectionRegistration registration);

// The allocator of the nghttp2 sessions served from now on; nullptr (the
// default) is nghttp2's own. The fuzz target counts the live bytes of a
// connection through it; set it before serving, never while connections run.
void SetHttp2SessionAllocator(nghttp2_mem* allocator);

}  // namespace helper::http
