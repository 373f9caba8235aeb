// HTTP/2 through the service's own session: the fuzz input, after the
// connection preface, is what a client sends on one connection. It goes to
// the session that every HTTP/2 connection of the service runs (the frame
// gate, nghttp2 with the service's settings and callbacks, the streams, the
// held bodies), in reads of at most 16 KiB as a connection makes them,
// with route handlers that answer at once; what the session produces after
// each read is what the connection would write. nghttp2 is built with the
// fuzzer's instrumentation (scripts/build-fuzz.sh), so its branches guide
// the fuzzer too.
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
// - once the session is gone, every byte nghttp2 allocated is freed;
// - the work is bounded by what was received: the frames handled (those
//   received, whether nghttp2 took them or the gate stopped them, and those
//   produced) are at most kFramesPerInputOctet times the octets received
//   plus kFramesBase, and the octets produced at most
//   kOutputOctetsPerInputOctet times them plus kOutputBase. Each read is
//   one turn of the connection (at most kFramesPerTurn frames, the rest
//   handed back next turn) a millisecond after the last, so the budget of
//   frames that carry no progress refills as it would.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "check.h"
#include "http/request_pipeline.h"
#include "http2/session.h"

namespace {

using helper::fuzz::Printable;
namespace http2 = helper::http::http2;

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

// Work per octet received. A frame takes 9 octets at least, and what it
// makes the service send is a few frames at most: a request HEADERS frame
// of 13 octets (four fields from the header table) answered with a HEADERS
// frame and two DATA frames, a DATA frame of one octet acknowledged with two
// WINDOW_UPDATE frames. The largest answer, the logs text here (20,000
// octets), to the smallest request gives the octets' bound.
constexpr double kFramesPerInputOctet = 0.5;
constexpr std::size_t kFramesBase = 64;
constexpr std::size_t kOutputOctetsPerInputOctet = 2048;
constexpr std::size_t kOutputBase = 65536;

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

// Blocking work runs once the read that started it is done, as it would on
// another thread, and its answer goes back to the session.
class Owner final : public http2::SessionOwner {
 public:
  void StartBlockingWork(std::shared_ptr<http2::Stream> stream, helper::api::BlockingWork work) override {
    work_.emplace_back(std::move(stream), std::move(work));
  }
  void Account() override {}

  void RunWork(http2::Session& session) {
    while (!work_.empty()) {
      auto [stream, work] = std::move(work_.front());
      work_.pop_front();
      session.Answer(stream, work.run());
    }
  }

 private:
  std::deque<std::pair<std::shared_ptr<http2::Stream>, helper::api::BlockingWork>> work_;
};

constexpr std::size_t kReadSize = 16384;
constexpr std::size_t kWriteBatch = 65536;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_accounting = {};
  std::string sent;
  std::uint64_t frames = 0;
  {
    boost::asio::io_context blocking;
    helper::api::RouteHandlers handlers{
        [] { return std::string(64, 'a'); },
        [](const helper::api::StartParams& params, std::uint64_t) { return params.path + params.arg; },
        [] { return std::string(); },
        [] { return std::make_shared<const std::string>(20000, 'l'); },
    };
    helper::http::BlockingLane start_lane(blocking, 1);
    helper::http::BlockingLane stop_lane(blocking, 1);
    helper::http::ConnectionRegistry connections(helper::http::kDefaultMemoryCeilingBytes);
    const helper::http::ServerContext context{handlers, {start_lane, stop_lane}, connections};
    auto registration = connections.Register(-1, "0");

    Owner owner;
    http2::Session session(owner, context, registration, 0, &g_allocator);
    const auto produce = [&] {
      for (;;) {
        const std::size_t before = sent.size();
        session.Produce(sent, sent.size() + kWriteBatch);
        if (sent.size() == before) break;
      }
    };
    // What the streams hold is kept as it changes: it must match a count
    // from scratch whenever the connection would charge it.
    const auto check_summary = [&] {
      const http2::StreamsSummary kept = session.Summarize();
      const http2::StreamsSummary counted = session.Recount();
      FUZZ_CHECK(kept == counted, "the streams were charged " + std::to_string(kept.bytes) + " bytes (unsent shared " +
                                      std::to_string(kept.unsent_shared) + ", answering " +
                                      std::to_string(kept.answering) + ") but hold " + std::to_string(counted.bytes) +
                                      " (unsent shared " + std::to_string(counted.unsent_shared) + ", answering " +
                                      std::to_string(counted.answering) + ")");
    };
    auto now = http2::FrameBudget::Clock::time_point{} + std::chrono::hours(1);
    const auto receive = [&](const std::uint8_t* octets, std::size_t n) {
      while (n != 0) {  // a turn each, as the connection takes them
        now += std::chrono::milliseconds(1);
        const std::size_t taken = session.Receive(octets, n, now);
        FUZZ_CHECK(taken <= n && (taken != 0 || session.ending()), "a turn took " + std::to_string(taken));
        if (taken == 0) break;
        octets += taken;
        n -= taken;
        check_summary();
        owner.RunWork(session);
        check_summary();
        produce();
        check_summary();
      }
    };
    receive(reinterpret_cast<const std::uint8_t*>(kPreface.data()), kPreface.size());
    for (std::size_t offset = 0; offset < size && !session.ending(); offset += kReadSize) {
      receive(data + offset, std::min(kReadSize, size - offset));
    }
    frames = session.frames_received() + session.frames_sent();
    // The client has closed its side: the connection closes, and the
    // session goes with it.
    session.Delete();
  }

  CheckFirstSettings(sent);
  const std::size_t bound = kBaseBound + kBoundPerInputByte * size;
  static const bool report = std::getenv("HELPER_FUZZ_REPORT_PEAK") != nullptr;
  if (report) std::fprintf(stderr, "peak %zu input %zu\n", g_accounting.peak, size);
  FUZZ_CHECK(g_accounting.peak <= bound, "nghttp2 held " + std::to_string(g_accounting.peak) + " bytes at once for " +
                                             std::to_string(size) + " input bytes (bound " + std::to_string(bound) +
                                             ")");
  const std::size_t received = kPreface.size() + size;
  FUZZ_CHECK(frames <= kFramesPerInputOctet * static_cast<double>(received) + kFramesBase,
             std::to_string(frames) + " frames handled for " + std::to_string(received) + " octets received");
  FUZZ_CHECK(sent.size() <= kOutputOctetsPerInputOctet * received + kOutputBase,
             std::to_string(sent.size()) + " octets sent for " + std::to_string(received) + " octets received");
  FUZZ_CHECK(g_accounting.live == 0, std::to_string(g_accounting.live) + " bytes of nghttp2 still allocated");
  return 0;
}
