// A completion condition for writes that notes the connection's progress.
#pragma once

#include <boost/asio/completion_condition.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

#include "http/connection_registry.h"

namespace helper::http {

// Writes everything, as asio::transfer_all does, and notes progress each
// time more bytes have gone out: a large answer read slowly is still read.
struct NoteWriteProgress {
  ConnectionRegistration* registration;
  std::size_t seen = 0;

  std::size_t operator()(const boost::system::error_code& ec, std::size_t written) {
    if (written > seen) {
      seen = written;
      registration->NoteProgress();
    }
    return boost::asio::transfer_all()(ec, written);
  }
};

}  // namespace helper::http
