// HTTP/2 through the service's own connection: the fuzz input, after the
// connection preface, is what a client sends on one connection. It goes
// through ServeHttp2 exactly as the control server hands a connection over
// (the preface already read), over one end of a socket pair, with the
// service's session settings and callbacks, and with route handlers that
// answer at once. nghttp2 is built with the fuzzer's instrumentation
// (scripts/build-fuzz.sh), so its branches guide the fuzzer too.
//
// Properties:
// - the first frame the service sends is its SETTINGS frame, with the
//   initial stream window, the maximum frame size and the maximum header
//   list size that it announces;
// - nghttp2's live memory for the connection, counted through an
//   nghttp2_mem allocator, never exceeds kBaseBound + kBoundPerInputByte
//   times the input's length (about 269 KiB + 64 bytes per input byte):
//   whatever a client sends, the library's state grows at most linearly
//   with what was sent (streams, queued frames), with no amplification;
// - once the connection has closed, every byte nghttp2 allocated is freed.
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "http/request_pipeline.h"
#include "http2_connection.h"

namespace {

namespace asio = boost::asio;
using helper::fuzz::Printable;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The stated bound on nghttp2's live bytes for one connection: 64 KiB of
// session state (HPACK tables, the inbound frame buffer, the outbound frame
// buffer of 16 KiB and more), plus the buffers of the one header field being
// decoded, plus 64 bytes per input byte (streams and queued frames). HPACK
// lets a string announce up to 65,536 octets, and nghttp2 allocates the
// buffer of a Huffman-coded name or value for its announced length, decoded
// (8/5 of it), before the octets arrive: fuzzing found a 353-byte input that
// made it hold 98,587 bytes for one value.
constexpr std::size_t kHeaderFieldBuffers = 2 * (65536 * 8 / 5 + 1);
constexpr std::size_t kBaseBound = 64 * 1024 + kHeaderFieldBuffers;
constexpr std::size_t kBoundPerInputByte = 64;

// Live-byte accounting: each block carries its size in a header of 16 bytes.
struct Accounting {
  std::size_t live = 0;
  std::size_t peak = 0;
};
Accounting g_accounting;

constexpr std::size_t kHeader = 16;

void* Allocate(std::size_t size, void*) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  g_accounting.live += size;
  g_accounting.peak = std::max(g_accounting.peak, g_accounting.live);
  return block + kHeader;
}
void Free(void* pointer, void*) {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer) - kHeader;
  std::size_t size;
  std::memcpy(&size, block, sizeof size);
  g_accounting.live -= size;
  std::free(block);
}
void* AllocateZeroed(std::size_t count, std::size_t size, void* user) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* pointer = Allocate(count * size, user);
  if (pointer != nullptr) std::memset(pointer, 0, count * size);
  return pointer;
}
void* Reallocate(void* pointer, std::size_t size, void* user) {
  if (pointer == nullptr) return Allocate(size, user);
  if (size == 0) {
    Free(pointer, user);
    return nullptr;
  }
  std::size_t old_size;
  std::memcpy(&old_size, static_cast<unsigned char*>(pointer) - kHeader, sizeof old_size);
  void* moved = Allocate(size, user);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, pointer, std::min(old_size, size));
  Free(pointer, user);
  return moved;
}

nghttp2_mem g_allocator{nullptr, Allocate, Free, AllocateZeroed, Reallocate};

std::uint32_t Read32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The settings of the service's first SETTINGS frame, which must open what it sends.
void CheckFirstSettings(const std::string& sent) {
  FUZZ_CHECK(sent.size() >= 9, "the service sent " + std::to_string(sent.size()) + " bytes");
  const auto* p = reinterpret_cast<const unsigned char*>(sent.data());
  const std::size_t length = (std::size_t(p[0]) << 16) | (std::size_t(p[1]) << 8) | p[2];
  FUZZ_CHECK(p[3] == 0x4 && p[4] == 0 && Read32(p + 5) == 0, "the first frame is not SETTINGS");
  FUZZ_CHECK(length % 6 == 0 && sent.size() >= 9 + length, "a SETTINGS frame of " + std::to_string(length));
  std::uint32_t window = 0, frame = 0, header_list = 0;
  for (std::size_t i = 0; i < length; i += 6) {
    const unsigned id = (unsigned(p[9 + i]) << 8) | p[10 + i];
    const std::uint32_t value = Read32(p + 11 + i);
    if (id == NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) window = value;
    if (id == NGHTTP2_SETTINGS_MAX_FRAME_SIZE) frame = value;
    if (id == NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE) header_list = value;
    FUZZ_CHECK(id != NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, "a stream limit is announced");
  }
  FUZZ_CHECK(window == 1048576 && frame == 16384 && header_list == 16777216,
             "settings " + std::to_string(window) + " " + std::to_string(frame) + " " + std::to_string(header_list));
}

struct Setup {
  Setup() { helper::http::SetHttp2SessionAllocator(&g_allocator); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  g_accounting = {};

  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  const int client = fds[1];
  int buffer_size = 1 << 20;
  ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
  ::fcntl(client, F_SETFL, O_NONBLOCK);

  std::string sent;
  {
    asio::io_context io;
    asio::io_context blocking;
    helper::api::RouteHandlers handlers{
        [] { return std::string(64, 'a'); },
        [](const helper::api::StartParams& params) { return params.path + params.arg; },
        [] { return std::string(); },
        [] { return std::make_shared<const std::string>(20000, 'l'); },
    };
    // Both lanes on the one context this loop runs.
    helper::http::BlockingLane start_lane(blocking, 1);
    helper::http::BlockingLane stop_lane(blocking, 1);
    helper::http::ConnectionRegistry connections(helper::http::kDefaultMemoryCeilingBytes);
    const helper::http::ServerContext context{handlers, {start_lane, stop_lane}, connections};

    helper::http::ConnectionSocket socket(io);
    socket.assign(asio::ip::tcp::v4(), fds[0]);
    boost::beast::flat_buffer preface;
    asio::buffer_copy(preface.prepare(kPreface.size()), asio::buffer(kPreface.data(), kPreface.size()));
    preface.commit(kPreface.size());

    // What the client sends, then the end of its side.
    std::size_t written = 0;
    while (written < size) {
      const ssize_t n = ::write(client, data + written, size - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    FUZZ_CHECK(written == size, "could not send the input");
    ::shutdown(client, SHUT_WR);

    auto registration = connections.Register(fds[0]);
    helper::http::ServeHttp2(std::move(socket), std::move(preface), context, std::move(registration));

    // Run the connection and its blocking work, reading what it sends,
    // until it has closed and nothing is left to run.
    char chunk[65536];
    for (int idle = 0; idle < 64;) {
      std::size_t ran = io.poll() + blocking.poll();
      for (;;) {
        const ssize_t n = ::read(client, chunk, sizeof chunk);
        if (n <= 0) break;
        sent.append(chunk, static_cast<std::size_t>(n));
        ran += 1;
      }
      if (io.stopped() && blocking.stopped()) break;
      idle = ran == 0 ? idle + 1 : 0;
    }
    FUZZ_CHECK(io.stopped(), "the connection is still running after its client has closed; " +
                                 std::to_string(size) + " bytes in");
  }
  ::close(client);

  CheckFirstSettings(sent);
  const std::size_t bound = kBaseBound + kBoundPerInputByte * size;
  static const bool report = std::getenv("HELPER_FUZZ_REPORT_PEAK") != nullptr;
  if (report) std::fprintf(stderr, "peak %zu input %zu\n", g_accounting.peak, size);
  FUZZ_CHECK(g_accounting.peak <= bound, "nghttp2 held " + std::to_string(g_accounting.peak) + " bytes at once for " +
                                             std::to_string(size) + " input bytes (bound " + std::to_string(bound) +
                                             ")");
  FUZZ_CHECK(g_accounting.live == 0, std::to_string(g_accounting.live) + " bytes of nghttp2 still allocated");
  return 0;
}
