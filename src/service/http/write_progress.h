// A completion condition for writes that notes the connection's progress.
#pragma once

#include <boost/asio/completion_condition.hpp>
#include <boost/system/error_code.hpp>
#include <algorithm>
#include <cstddef>

#include "http/connection_registry.h"

namespace helper::http {

// Writes everything, as asio::transfer_all does, and notes the octets each
// write moved: a large answer read slowly is still read. With `skip_first`,
// the octets of the first write are not noted: they go into room the socket
// already had (a client that never reads takes a socket buffer's worth at
// once), and what the client takes shows in the writes that follow. When
// the octets from `shared_from` on are `shared_size` octets of a shared
// body, what is left of them is noted as the connection's unsent share.
struct NoteWriteProgress {
  ConnectionRegistration* registration;
  bool skip_first = false;
  std::size_t shared_from = 0;
  std::size_t shared_size = 0;
  std::size_t seen = 0;

  std::size_t operator()(const boost::system::error_code& ec, std::size_t written) {
    if (written > seen) {
      if (seen != 0 || !skip_first) registration->NoteMoved(written - seen);
      seen = written;
      if (shared_size != 0) {
        const std::size_t sent = written > shared_from ? std::min(written - shared_from, shared_size) : 0;
        registration->SetUnsentShared(shared_size - sent);
      }
    }
    return boost::asio::transfer_all()(ec, written);
  }
};

}  // namespace helper::http
