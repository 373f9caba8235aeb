// The socket type of an accepted connection.
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace helper::http {

// Bound to the I/O workers' context itself rather than to a type-erased
// executor: the socket is 40 bytes smaller, and so is every operation
// waiting on it, which is what an idle connection costs. HTTP/1 needs no
// strand, as it has at most one operation outstanding; HTTP/2 binds its
// completions to a strand of its own.
using ConnectionSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

}  // namespace helper::http
