// HTTP/2 with prior knowledge on one connection; each stream is served in a
// task of its own.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace helper::hub {

// Serves `socket` as HTTP/2; `buffer` holds the octets already read,
// starting with the 24-octet connection preface.
void ServeHttp2(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer);

}  // namespace helper::hub
