// HTTP/2 with prior knowledge on one connection. Streams are routed as they
// arrive, so a stream whose handler blocks holds up none of the others.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include "connection_socket.h"
#include "http/connection_registry.h"
#include "http/request_pipeline.h"

namespace helper::http {

// Serves `socket` as HTTP/2; `buffer` holds the octets already read,
// starting with the 24-octet connection preface. What the connection keeps
// (its nghttp2 session included) is charged to `registration`.
void ServeHttp2(ConnectionSocket socket, boost::beast::flat_buffer buffer,
                const ServerContext& context, ConnectionRegistration registration);

}  // namespace helper::http
