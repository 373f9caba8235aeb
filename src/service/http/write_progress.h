// Notes the octets a connection's writes move, as they go.
#pragma once

#include <boost/asio/completion_condition.hpp>
#include <boost/system/error_code.hpp>
#include <algorithm>
#include <cstddef>

#include "http/connection_registry.h"

namespace helper::http {

// One write's progress: Note is called with the octets written so far, by
// the completion condition after each partial write (NoteWriteProgress) and
// by the completion handler with the total (asio calls no condition after
// the write that finishes). With `skip_first`, the octets of the first write
// are not noted: they go into room the socket already had (a client that
// never reads takes a socket buffer's worth at once), and what the client
// takes shows in the writes that follow. When the octets from `shared_from`
// on are `shared_size` octets of a shared body, what is left of them is
// noted as the connection's unsent share.
class WriteProgress {
 public:
  void Begin(ConnectionRegistration& registration, bool skip_first = false, std::size_t shared_from = 0,
             std::size_t shared_size = 0) {
    registration_ = &registration;
    skip_first_ = skip_first;
    shared_from_ = shared_from;
    shared_size_ = shared_size;
    seen_ = 0;
  }

  void Note(std::size_t written) {
    if (written <= seen_ || registration_ == nullptr) return;
    if (seen_ != 0 || !skip_first_) registration_->NoteMoved(written - seen_);
    seen_ = written;
    if (shared_size_ != 0) {
      const std::size_t sent = written > shared_from_ ? std::min(written - shared_from_, shared_size_) : 0;
      registration_->SetUnsentShared(shared_size_ - sent);
    }
  }

 private:
  ConnectionRegistration* registration_ = nullptr;
  bool skip_first_ = false;
  std::size_t shared_from_ = 0;
  std::size_t shared_size_ = 0;
  std::size_t seen_ = 0;
};

// Writes everything, as asio::transfer_all does, noting each partial write:
// a large answer read slowly is still read.
struct NoteWriteProgress {
  WriteProgress* progress;

  std::size_t operator()(const boost::system::error_code& ec, std::size_t written) {
    progress->Note(written);
    return boost::asio::transfer_all()(ec, written);
  }
};

}  // namespace helper::http
