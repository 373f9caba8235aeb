// The socket side of an HTTP/2 connection: reads, the write loop, the
// blocking work's way back, and the one phase the connection is in.
#include "http2/connection.h"

#include <array>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "exact_size_allocator.h"
#include "http2/session.h"
#include "http2/settings.h"
#include "write_progress.h"

namespace helper::http::http2 {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Where a connection is in its life; ChangePhase is the only way on.
enum class Phase {
  kOpen,           // serving: a session takes the client's octets
  kEnding,         // the session ends: what it queued goes out, its GOAWAY last
  kEndingForRoom,  // chosen by the registry, or flooding: only a GOAWAY goes out, within its grace, and
                   // nothing more is read
  kDraining,       // all is sent and our side shut: the client's octets are read and dropped until it closes,
                   // so that a close with unread data cannot destroy the GOAWAY before the client reads it
  kClosed,         // left the registry, socket closed
};

class Http2Connection final : public SessionOwner, public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(ConnectionSocket socket, const ServerContext& context, ConnectionRegistration registration)
      : socket_(std::move(socket)), strand_(asio::make_strand(socket_.get_executor())), context_(context),
        registration_(std::move(registration)),
        session_(*this, context_, registration_, sizeof(Http2Connection)) {
    registration_.SayGoawayWhenEnded();
  }
  ~Http2Connection() { session_.Delete(); }

  void Run(beast::flat_buffer pending);
  const asio::strand<asio::io_context::executor_type>& strand() const { return strand_; }

  void StartBlockingWork(std::shared_ptr<Stream> stream, api::BlockingWork work) override;
  void Account() override;

 private:
  void ChangePhase(Phase next);
  void DoRead();
  void OnReadable();
  void TakeIn(const std::uint8_t* data, std::size_t size);
  void DoWrite();
  void OnWrite(error_code ec);
  void EndForRoom();
  void FollowSession();

  ConnectionSocket socket_;
  // A read and a write can be outstanding at once, and answers come back
  // from the blocking threads: every completion runs on this strand.
  asio::strand<asio::io_context::executor_type> strand_;
  const ServerContext& context_;
  Phase phase_ = Phase::kOpen;
  bool writing_ = false;  // the write loop has a write out
  std::string write_buffer_;
  WriteProgress write_progress_;  // of the write out
  // What a read brought past the turn's frames (kFramesPerTurn): handed to
  // the session on the next turn, before anything more is read.
  std::string unread_;
  std::unique_ptr<asio::steady_timer> goaway_grace_;  // only once ended to make room
  // Before the session, which charges it; and it leaves the registry before
  // the socket closes (~Http2Connection deletes the session first).
  ConnectionRegistration registration_;
  Session session_;
};

// What each phase implies: a session that takes input only while open; a
// grace timer exactly when ended for room; our side shut from draining on.
void Http2Connection::ChangePhase(Phase next) {
  [[maybe_unused]] const Phase from = phase_;
  error_code ignored;
  switch (next) {
    case Phase::kOpen: assert(false && "a connection never opens again"); break;
    case Phase::kEnding: assert(from == Phase::kOpen && session_.ending()); break;
    case Phase::kEndingForRoom:
      assert(from == Phase::kOpen || from == Phase::kEnding);
      session_.AbandonForRoom();  // the streams and their responses go now, not once the GOAWAY is out
      goaway_grace_ = std::make_unique<asio::steady_timer>(strand_);
      goaway_grace_->expires_after(session_.flooded() ? kFloodGoawayGrace : kGoawayGrace);
      goaway_grace_->async_wait([self = shared_from_this()](error_code) { self->ChangePhase(Phase::kClosed); });
      break;
    case Phase::kDraining:
      assert(from == Phase::kEnding && !writing_);
      session_.Delete();
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      break;
    case Phase::kClosed:
      if (from == Phase::kClosed) return;
      session_.Delete();
      if (goaway_grace_) goaway_grace_->cancel();
      registration_.Leave();
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
      socket_.close(ignored);
      break;
  }
  phase_ = next;
  assert(phase_ == Phase::kOpen ? !session_.ending() : session_.ending());
  assert(phase_ != Phase::kEndingForRoom || goaway_grace_);
}

void Http2Connection::Run(beast::flat_buffer pending) {
  FollowSession();  // the SETTINGS may have failed
  // Reads happen only once octets are waiting (OnReadable), and must not wait.
  error_code ignored;
  socket_.non_blocking(true, ignored);
  auto octets = pending.data();
  TakeIn(static_cast<const std::uint8_t*>(octets.data()), octets.size());
}

// The session has ended itself (a connection error, a failure to produce
// frames): the connection follows. A flooder is read no more: what it has
// already sent stays unread, and its GOAWAY goes alone.
void Http2Connection::FollowSession() {
  if (phase_ != Phase::kOpen || !session_.ending()) return;
  ChangePhase(session_.flooded() ? Phase::kEndingForRoom : Phase::kEnding);
}

// Waits for the client's octets without a buffer of its own, so a
// connection keeps no read buffer while it waits; what has come is then
// read into the I/O thread's buffer and handed to the session, which keeps
// what it needs of it before Receive returns.
void Http2Connection::DoRead() {
  if (phase_ == Phase::kClosed || phase_ == Phase::kEndingForRoom) return;
  socket_.async_wait(tcp::socket::wait_read,
                     asio::bind_allocator(ExactSizeAllocator<void>(),
                                          asio::bind_executor(strand_, [self = shared_from_this()](error_code ec) {
                                            if (ec) return self->ChangePhase(Phase::kClosed);
                                            self->OnReadable();
                                          })));
}

void Http2Connection::OnReadable() {
  if (phase_ == Phase::kClosed) return;
  // Ended by the registry to make room (or for a descriptor): what the
  // client still sends is not taken in, and a GOAWAY goes first.
  if (registration_.ending()) return EndForRoom();
  if (!unread_.empty()) {
    const std::string rest = std::exchange(unread_, std::string());
    return TakeIn(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
  }
  thread_local std::array<std::uint8_t, 16384> buffer;
  error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return DoRead();
  // The client is gone, or has closed after our GOAWAY.
  if (ec) return ChangePhase(Phase::kClosed);
  registration_.NoteReceived(n);
  TakeIn(buffer.data(), n);
}

// One turn: the session takes what it may of `data`; past the turn's
// frames the rest waits, and the next turn is queued behind the other
// connections' work rather than run now.
void Http2Connection::TakeIn(const std::uint8_t* data, std::size_t size) {
  std::size_t taken = size;
  if (phase_ == Phase::kOpen) {
    taken = session_.Receive(data, size, FrameBudget::Clock::now());
    FollowSession();
  }
  DoWrite();
  if (taken == size || phase_ != Phase::kOpen) return DoRead();
  unread_.assign(reinterpret_cast<const char*>(data) + taken, size - taken);
  Account();  // what waits for the next turn is the client's too
  asio::post(strand_, asio::bind_allocator(ExactSizeAllocator<void>(),
                                           [self = shared_from_this()] { self->OnReadable(); }));
}

// A GOAWAY (ENHANCE_YOUR_CALM) follows whatever is being written, and a
// client that does not read it within kGoawayGrace is closed on all the same.
void Http2Connection::EndForRoom() {
  switch (phase_) {
    case Phase::kOpen:
    case Phase::kEnding: ChangePhase(Phase::kEndingForRoom); return DoWrite();
    case Phase::kDraining: return ChangePhase(Phase::kClosed);  // all is sent already
    case Phase::kEndingForRoom:
    case Phase::kClosed: return;
  }
}

// Pulls everything the session wants to send into one buffer and keeps one
// write outstanding at a time.
void Http2Connection::DoWrite() {
  if (writing_ || phase_ == Phase::kClosed) return;
  write_buffer_.clear();
  session_.Produce(write_buffer_, kMaxWriteBatch);
  FollowSession();
  if (write_buffer_.empty()) {
    // Nothing more to say: the session has ended (its GOAWAY is out) or both
    // sides are done with it.
    if (phase_ == Phase::kOpen && session_.finished()) {
      session_.Delete();
      ChangePhase(Phase::kEnding);
    }
    if (phase_ == Phase::kEnding) ChangePhase(Phase::kDraining);
    // Ended by the registry: the GOAWAY is out, and the descriptor goes now.
    if (phase_ == Phase::kEndingForRoom) return ChangePhase(Phase::kClosed);
    // Nothing is being written: the room a large answer took goes back.
    if (write_buffer_.capacity() > kIdleWriteBufferBytes) std::string().swap(write_buffer_);
    Account();
    return;
  }
  writing_ = true;
  Account();
  write_progress_.Begin(registration_);
  asio::async_write(socket_, asio::buffer(write_buffer_), NoteWriteProgress{&write_progress_},
                    asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t n) {
                      self->write_progress_.Note(n);
                      self->OnWrite(ec);
                    }));
}

void Http2Connection::OnWrite(error_code ec) {
  writing_ = false;
  if (ec) return ChangePhase(Phase::kClosed);
  DoWrite();
}

void Http2Connection::StartBlockingWork(std::shared_ptr<Stream> stream, api::BlockingWork work) {
  stream->work = std::make_shared<QueuedWork>(std::move(work));
  stream->work->CountTakenIn(registration_.TakenWorkCount(), registration_.account());
  Account();
  RunBlocking(context_.lanes, stream->work, strand_,
              [stream] { return stream->gone.load(std::memory_order_relaxed); },
              [self = shared_from_this(), stream](api::Response response) {
                self->session_.Answer(stream, std::move(response));
                self->FollowSession();
                self->DoWrite();
              });
}

// What the connection keeps for its requests and responses: the streams,
// their bodies as they come, the responses until sent, the octets being
// written, the octets read and left for the next turn; what it still has
// to send of shared bodies; and whether an answer is being sent.
void Http2Connection::Account() {
  const StreamsSummary streams = session_.Summarize();
  registration_.SetPendingBytes(write_buffer_.capacity() + unread_.capacity() + streams.bytes);
  registration_.SetUnsentShared(streams.unsent_shared);
  registration_.SetAnswering(streams.answering);
}

}  // namespace
}  // namespace helper::http::http2

namespace helper::http {

void ServeHttp2(ConnectionSocket socket, boost::beast::flat_buffer buffer, const ServerContext& context,
                ConnectionRegistration registration) {
  auto connection = std::make_shared<http2::Http2Connection>(std::move(socket), context, std::move(registration));
  // Run starts a write and a read whose completions may run on another
  // worker at once: it runs on the strand too.
  auto& strand = connection->strand();
  boost::asio::dispatch(strand, [connection = std::move(connection), buffer = std::move(buffer)]() mutable {
    connection->Run(std::move(buffer));
  });
}

}  // namespace helper::http
