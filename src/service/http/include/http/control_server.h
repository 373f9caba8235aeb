// The control API's transport: the loopback listener, the accept loop and
// the choice of protocol per connection.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string_view>

#include "http/request_pipeline.h"

namespace helper::http {

inline constexpr std::string_view ControlAddress = "127.0.0.1";
inline constexpr std::uint16_t ControlPort = 47890;
inline constexpr int ListenBacklog = 128;

// Sets up the listener and accepts connections on the calling thread. Every
// connection is served on `io` (the I/O workers: parse, route, write), and
// handler work that can block runs on `context.lanes`. `context` must
// outlive every thread of `io` and of `context.lanes`. Does not return in normal
// operation; returns only when the local address of an accepted connection
// cannot be read. A listener that cannot be set up ends the process with the
// message "error binding to 127.0.0.1:47890: error creating server listener:
// " and the system error text on standard error.
void RunControlServer(boost::asio::io_context& io, const ServerContext& context);

}  // namespace helper::http
