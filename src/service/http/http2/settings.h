// The figures of the service's HTTP/2 sessions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace helper::http::http2 {

// Announced in the service's SETTINGS, and the connection window it opens.
inline constexpr std::int32_t kInitialStreamWindow = 1048576;
inline constexpr std::int32_t kConnectionWindow = 1048576;
inline constexpr std::uint32_t kMaxFrameSize = 16384;
inline constexpr std::uint32_t kMaxHeaderListSize = 16777216;

// What HTTP/2 adds to the name and value of each field when it sizes a
// header list. A header list past kMaxRequestHeadBytes so counted is
// answered 431; the announced kMaxHeaderListSize is only advisory.
inline constexpr std::size_t kHeaderFieldOverhead = 32;

// Streams open at once on one connection; a stream beyond them is refused
// (RST_STREAM with REFUSED_STREAM, which clients retry). Not announced.
inline constexpr std::size_t kMaxOpenStreams = 256;

// Unacknowledged body octets can close the connection window while every
// body is still unfinished (a client that sends many large bodies side by
// side, a little of each in turn): then no body could ever end. When what
// the client may still send falls below one frame, unfinished bodies other
// than the one just received are refused (RST_STREAM with REFUSED_STREAM:
// not processed, safe to send again), newest first, until half the window
// is open again; their octets are dropped.
inline constexpr std::int32_t kClosedWindow = static_cast<std::int32_t>(kMaxFrameSize);
inline constexpr std::int32_t kReopenedWindow = kConnectionWindow / 2;

// Frames produced ahead of a stream's reset while a write is out
// (Session::ResetBeforeNextFrame): a client that sends on streams it has
// ended and does not read could otherwise gather them without end.
inline constexpr std::size_t kMaxEarlyOutput = 65536;

// What one write takes from the session at most. A client that opens its
// windows wide and never reads makes the rest wait where it is (a response
// body, a logs snapshot shared with other responses), not in a copy here.
inline constexpr std::size_t kMaxWriteBatch = 65536;

// Write buffer room a connection keeps while it has nothing to write: what
// a small answer takes. Past it (after a large answer) the room is given
// back, so that an idle connection holds nothing for its last answer.
inline constexpr std::size_t kIdleWriteBufferBytes = 1024;

// How long a connection ended to make room may take to send its GOAWAY
// before it is closed all the same (its client may not be reading).
inline constexpr std::chrono::seconds kGoawayGrace{1};
// The same for a connection ended for flooding: its client is sending, not
// reading, and what it sent meanwhile is never read.
inline constexpr std::chrono::milliseconds kFloodGoawayGrace{100};

}  // namespace helper::http::http2
