// HTTP/1.0 and HTTP/1.1 on one connection, served one request at a time.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>

#include "connection_socket.h"
#include "http/connection_registry.h"
#include "http/request_pipeline.h"

namespace helper::http {

// Serves `socket` as HTTP/1.x; `buffer` holds the octets the protocol
// detector already read (the start of the first request), and
// `input_ended` says the client has already closed its side. The connection
// keeps itself alive until it closes, charging what it holds to
// `registration`.
void ServeHttp1(ConnectionSocket socket, boost::beast::flat_buffer buffer,
                const ServerContext& context, ConnectionRegistration registration, bool input_ended);

}  // namespace helper::http
