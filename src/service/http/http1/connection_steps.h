// The steps of an HTTP/1 connection, in Beast's shape: each Do step starts
// one operation, and its On step takes the completion; DoClose is the one
// way a connection ends. Internal to the HTTP/1 parts (reading.cpp,
// requests.cpp, writing.cpp).
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/routes.h"
#include "connection_socket.h"
#include "http/connection_registry.h"
#include "http/request_pipeline.h"
#include "http1/parser.h"
#include "write_progress.h"

namespace helper::http::http1 {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

// Octets a connection waiting for its next request has room for: a short
// request (a GET with a Host field) arrives whole in them.
constexpr std::size_t kFirstOctets = 64;

// Room asked for by each read of a request: at least the smaller, at most
// the larger, as Beast's own reads do.
constexpr std::size_t kMinReadRoom = 512;
constexpr std::size_t kMaxReadRoom = 65536;

// What a read of the request waits for before the connection goes on.
enum class ReadUntil {
  kHead,      // the head, for routing
  kBody,      // the start route's body, collected
  kSkipBody,  // the end of a body no route reads, dropped
};

// Over the memory ceiling, how long a large request waits before it looks
// again whether room has freed up (the connections chosen to end go first).
constexpr std::chrono::milliseconds kRoomRetryPause{2};

// How a connection closes: at once when nothing is on its way to the
// client (or the registry ended it), else after a drain (DoClose).
enum class Closing { kAtOnce, kAfterDrain };

using RoomTimer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                             asio::io_context::executor_type>;

// What one request and its response need, from the first octet of the
// request to the end of the response. An idle connection holds none of it.
struct Exchange {
  beast::flat_buffer buffer;  // octets read and not yet parsed
  RequestParser parser;
  api::RequestHead head;
  bool continue_sent = false;
  bool keep_alive = false;
  std::string head_text;  // the response head being written
  std::string body_text;  // the response body being written
  std::shared_ptr<const std::string> shared_body;  // or the shared text it is written from
  SharedCharge shared_charge;  // the shared text counted once against the ceiling
  std::shared_ptr<QueuedWork> work;  // blocking work handed over, until it is answered
  std::unique_ptr<RoomTimer> room_wait;  // only once a read waited for room
  std::unique_ptr<std::array<char, 4096>> drain;  // only once the connection closes
  WriteProgress write_progress;  // of the response being written
};

// Counted in the object itself: a shared_ptr's control block and weak
// reference would add 32 bytes to every idle connection. One operation is
// outstanding at a time; each Do step starts one and its On step takes its
// completion.
class Http1Connection : public boost::intrusive_ref_counter<Http1Connection, boost::thread_safe_counter> {
 public:
  Http1Connection(ConnectionSocket socket, beast::flat_buffer buffer, const ServerContext& context,
                  ConnectionRegistration registration)
      : socket_(std::move(socket)), context_(context), registration_(std::move(registration)) {
    registration_.SetOwnBytes(sizeof(Http1Connection));
    if (buffer.size() != 0) BeginExchange(std::move(buffer));
    Account();
  }

  void Run(bool input_ended) {
    if (input_ended) return ParseEndedInput();
    DoReadNext();
  }

 private:
  boost::intrusive_ptr<Http1Connection> Self() { return boost::intrusive_ptr<Http1Connection>(this); }

  void BeginExchange(beast::flat_buffer buffer) {
    exchange_ = std::make_unique<Exchange>();
    exchange_->buffer = std::move(buffer);
    exchange_->buffer.max_size(http1::kMaxUnparsedBytes);
  }

  // The next request: its first octets when none are here yet, else the
  // head that began in the octets read with the last one.
  void DoReadNext();

  // An idle connection holds only its socket, a few octets of room and a
  // read of its own size until a request comes. A read rather than a wait,
  // because asio re-arms the descriptor (a system call) for every wait, and
  // not for a read.
  void DoReadIdle();

  // A head that came whole in the first read is served at once; the rest
  // of one that did not is read on.
  void OnReadIdle(error_code ec, std::size_t n);

  // Parses what the buffer holds and reads on until `until` is reached,
  // one read at a time, so that what the buffer holds is charged after
  // every read (a head sent slowly grows with each). Ends as Beast's reads
  // do: end_of_stream before any octet of the message, partial_message
  // within one.
  void DoRead(ReadUntil until);

  // Waits on a timer, as the accept loop's pause does, rather than keep an
  // I/O thread busy asking.
  void DoWaitForRoom(ReadUntil until);
  void OnReadSome(ReadUntil until, error_code ec, std::size_t n);
  bool Reached(ReadUntil until) const;

  void OnRead(ReadUntil until, error_code ec);
  void NoteRequestOctets(std::size_t n);

  // What the connection keeps for the request and response under way:
  // the octets read and not parsed, the body collected, the response being
  // written.
  void Account();

  // The client ended its side before the protocol was known. No read is
  // started on a stream that has ended (none would ever complete): the
  // octets already read are parsed as they are.
  void ParseEndedInput();
  void OnHead(error_code ec);

  // The start route reads the body: refuse one that announces too many
  // bytes without reading any of it, else ask for it where the client
  // waits to be asked, and read it.
  void CollectStartBody();
  void DoWriteContinue();
  void OnBody(error_code ec);

  // A body that was not read to its end leaves the connection unusable.
  void FinishStart(api::RequestBody body);

  // Nothing reads the socket meanwhile: a wait on it sees the client leave
  // (or the registry end the connection) while the work waits for a
  // thread, and drops it then. The wait touches only the work, so the
  // answer can still come back on any worker.
  void RunBlockingThenWrite(api::BlockingWork work, bool close);
  void WatchWhileWorking();
  void DoWrite(api::Response response, bool close);

  // The HTTP server's own refusals (400, 414, 431): an empty body, and the
  // connection closes.
  void DoWriteHeadError(unsigned status);

  // Writes the status line, the head and the body in one gather write; the
  // body is moved in, or shared, never copied.
  void WriteMessage(api::Response& response, int version, std::string_view connection, bool send_body);
  void OnWrite(error_code ec);

  // The one way a connection ends. After a drain: our side is shut and
  // whatever the client still sends is read and dropped until it closes too
  // (closing with unread data would reset the connection and could destroy
  // the response before the client has read it); then, or at once, the
  // connection leaves the registry and its socket closes.
  void DoClose(Closing how);
  void DoDrain();

  ConnectionSocket socket_;
  const ServerContext& context_;
  std::unique_ptr<Exchange> exchange_;  // from a request's first octet to the end of its response
  std::array<char, kFirstOctets> first_octets_;  // read into while idle
  // Last, so it leaves the registry before the socket closes.
  ConnectionRegistration registration_;
};

}  // namespace helper::http::http1
