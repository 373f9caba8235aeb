#include "http2/frame_gate.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <string>
#include <vector>

namespace helper::http::http2 {
namespace {

constexpr std::uint8_t kData = NGHTTP2_DATA;
constexpr std::uint8_t kHeaders = NGHTTP2_HEADERS;
constexpr StreamInSession kNone = StreamInSession::kNone;

const char* Name(FrameVerdict verdict) {
  switch (verdict) {
    case FrameVerdict::kPass: return "pass";
    case FrameVerdict::kResetStream: return "reset stream";
    case FrameVerdict::kStreamClosed: return "stream closed";
    case FrameVerdict::kProtocolError: return "protocol error";
  }
  return "?";
}

// Streams 1 and 7 opened (3 and 5 skipped), 7 still known to nghttp2, 1
// closed; the service reset 9, which is closed too.
StreamStates Opened() {
  StreamStates states;
  for (std::int32_t id : {1, 7, 9}) EXPECT_EQ(states.Judge(kHeaders, id, kNone), FrameVerdict::kPass);
  states.OnResetSent(9);
  return states;
}

TEST(StreamStates, EachStateGetsItsAnswer) {
  struct Case {
    const char* state;
    std::uint8_t type;
    std::int32_t id;
    StreamInSession in_session;
    FrameVerdict expected;
  };
  const Case cases[] = {
      {"open or half-closed (local)", kData, 7, StreamInSession::kOpen, FrameVerdict::kPass},
      {"open or half-closed (local): trailers", kHeaders, 7, StreamInSession::kOpen, FrameVerdict::kPass},
      {"half-closed (remote)", kData, 7, StreamInSession::kHalfClosedRemote, FrameVerdict::kResetStream},
      {"half-closed (remote)", kHeaders, 7, StreamInSession::kHalfClosedRemote, FrameVerdict::kResetStream},
      {"idle: HEADERS open it", kHeaders, 11, kNone, FrameVerdict::kPass},
      {"idle: nghttp2 refuses DATA", kData, 13, kNone, FrameVerdict::kPass},
      {"closed", kData, 1, kNone, FrameVerdict::kStreamClosed},
      {"closed", kHeaders, 1, kNone, FrameVerdict::kStreamClosed},
      {"skipped", kHeaders, 3, kNone, FrameVerdict::kProtocolError},
      {"skipped", kHeaders, 5, kNone, FrameVerdict::kProtocolError},
      {"skipped: never open, so DATA finds it closed", kData, 3, kNone, FrameVerdict::kStreamClosed},
      {"reset by the service", kData, 9, kNone, FrameVerdict::kPass},
      {"reset by the service", kHeaders, 9, kNone, FrameVerdict::kPass},
      {"stream 0 is nghttp2's", kData, 0, kNone, FrameVerdict::kPass},
      {"the server's own identifiers are nghttp2's", kHeaders, 2, kNone, FrameVerdict::kPass},
  };
  for (const Case& c : cases) {
    StreamStates states = Opened();
    EXPECT_EQ(Name(states.Judge(c.type, c.id, c.in_session)), Name(c.expected))
        << c.state << ", " << (c.type == kData ? "DATA" : "HEADERS") << " on " << c.id;
  }
}

TEST(StreamStates, ALowerIdentifierNeverOpensAfterAHigherOne) {
  StreamStates states;
  EXPECT_EQ(states.Judge(kHeaders, 5, kNone), FrameVerdict::kPass);
  EXPECT_EQ(states.Judge(kHeaders, 3, kNone), FrameVerdict::kProtocolError);
  EXPECT_EQ(states.Judge(kHeaders, 1, kNone), FrameVerdict::kProtocolError);
  // The first stream opened need not be 1, and ids above the highest stay idle.
  EXPECT_EQ(states.Judge(kHeaders, 7, kNone), FrameVerdict::kPass);
  EXPECT_EQ(states.Judge(kHeaders, 5, kNone), FrameVerdict::kStreamClosed);
}

// Past its bound a list forgets its oldest entries; frames on what it
// forgot are then ignored, never answered with an error.
TEST(StreamStates, FullListsForgetTheOldestAndLetFramesAtOrBelowThemPass) {
  StreamStates states;
  std::int32_t id = 1;
  std::vector<std::int32_t> reset;
  for (std::size_t i = 0; i < StreamStates::kRecordedResets + 3; ++i, id += 2) {
    states.Judge(kHeaders, id, kNone);
    states.OnResetSent(id);
    reset.push_back(id);
  }
  for (std::int32_t r : reset) EXPECT_EQ(Name(states.Judge(kData, r, kNone)), Name(FrameVerdict::kPass)) << r;

  // A stream closed normally after the forgotten resets is still judged.
  states.Judge(kHeaders, id, kNone);
  EXPECT_EQ(states.Judge(kData, id, kNone), FrameVerdict::kStreamClosed);
  // One below the watermark is let through, leniently.
  StreamStates lenient;
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(StreamStates::kRecordedResets) + 1; ++i) {
    lenient.Judge(kHeaders, 2 * i + 3, kNone);
    lenient.OnResetSent(2 * i + 3);
  }
  EXPECT_EQ(lenient.Judge(kHeaders, 1, kNone), FrameVerdict::kPass);  // skipped, but below the watermark
}

TEST(StreamStates, SkippedRangesPastTheBoundLetTheOldestPass) {
  StreamStates states;
  std::int32_t id = 3;  // 1 skipped
  for (std::size_t i = 0; i <= StreamStates::kSkippedRanges; ++i, id += 4) states.Judge(kHeaders, id, kNone);
  // The first range (1) has left the list, and with it everything up to it.
  EXPECT_EQ(states.Judge(kHeaders, 1, kNone), FrameVerdict::kPass);
  EXPECT_EQ(states.Judge(kHeaders, 5, kNone), FrameVerdict::kProtocolError);  // the second range is kept
  EXPECT_EQ(states.Judge(kData, 7, kNone), FrameVerdict::kStreamClosed);
  EXPECT_EQ(states.Judge(kHeaders, id - 6, kNone), FrameVerdict::kProtocolError);  // the newest
}

std::string Frame(std::uint32_t length, std::uint8_t type, std::uint8_t flags, std::int32_t id) {
  std::string header = {static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
                        static_cast<char>(type),         static_cast<char>(flags),      static_cast<char>(id >> 24),
                        static_cast<char>(id >> 16),     static_cast<char>(id >> 8),    static_cast<char>(id)};
  return header + std::string(length, 'p');
}

// The same octets cut into reads of every size give the same headers at the
// same offsets.
TEST(FrameHeaderScanner, FindsEachHeaderWhereverTheReadsAreCut) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string frames = Frame(0, NGHTTP2_SETTINGS, 0, 0) + Frame(5, kHeaders, 5, 1) +
                             Frame(16384, kData, 1, 1) + Frame(3, kData, 0, 0x7fffffff);
  const std::string input = preface + frames;
  // Offsets just past each header, in the whole input.
  const std::vector<std::size_t> ends = {24 + 9, 24 + 9 + 9, 24 + 9 + 14 + 9, 24 + 9 + 14 + 16393 + 9};
  const std::vector<std::int32_t> ids = {0, 1, 1, 0x7fffffff};
  for (std::size_t read : {std::size_t{1}, std::size_t{7}, std::size_t{9}, std::size_t{25}, input.size()}) {
    FrameHeaderScanner scanner;
    std::vector<std::size_t> found_ends;
    std::vector<std::int32_t> found_ids;
    std::vector<std::uint32_t> lengths;
    for (std::size_t offset = 0; offset < input.size(); offset += read) {
      const std::size_t size = std::min(read, input.size() - offset);
      const auto* data = reinterpret_cast<const std::uint8_t*>(input.data() + offset);
      for (std::size_t scanned = 0; scanned < size;) {
        const auto step = scanner.Scan(data + scanned, size - scanned);
        scanned += step.taken;
        if (!step.header) continue;
        found_ends.push_back(offset + scanned);
        found_ids.push_back(step.header->stream_id);
        lengths.push_back(step.header->length);
      }
    }
    EXPECT_EQ(found_ends, ends) << "reads of " << read;
    EXPECT_EQ(found_ids, ids) << "reads of " << read;
    EXPECT_EQ(lengths, (std::vector<std::uint32_t>{0, 5, 16384, 3})) << "reads of " << read;
  }
}


// Turns that end before a frame header or within a long header block
// fragment hand the remainder back: fed again from there, in reads of any
// size, the same octets reach nghttp2 in the same order, and each header is
// counted once and each DATA or HEADERS frame judged once, after all that
// came before its header was fed and before its payload (a header cut
// between two reads has its first octets fed with the first).
TEST(SplitAtFrameHeaders, TurnsEndingAnywhereFeedTheSameOctetsOnce) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string input = preface + Frame(0, NGHTTP2_SETTINGS, 0, 0) + Frame(5000, kHeaders, 0, 1) +
                            Frame(3000, NGHTTP2_CONTINUATION, 0, 1) + Frame(8, NGHTTP2_PING, 0, 0) +
                            Frame(1500, NGHTTP2_CONTINUATION, 4, 1) + Frame(10, kData, 1, 1) +
                            Frame(4, NGHTTP2_WINDOW_UPDATE, 0, 0);
  const std::vector<std::uint8_t> types = {NGHTTP2_SETTINGS, kHeaders, NGHTTP2_CONTINUATION, NGHTTP2_PING,
                                           NGHTTP2_CONTINUATION, kData, NGHTTP2_WINDOW_UPDATE};
  struct Turns {
    std::size_t read;          // octets a read brings at most
    std::size_t frames;        // headers counted per turn at most
    bool end_within_fragment;  // every slice of a long fragment ends the turn
  };
  for (const Turns& t : {Turns{input.size(), 100, false}, Turns{input.size(), 1, false}, Turns{input.size(), 100, true},
                         Turns{7, 2, true}, Turns{1000, 1, true}, Turns{1, 100, false}}) {
    FrameHeaderScanner scanner;
    std::string fed;
    std::vector<std::uint8_t> counted;
    std::vector<std::size_t> judged_at;  // octets fed when a DATA or HEADERS frame was judged
    std::size_t offset = 0, turns = 0;
    std::string pending;
    while ((offset < input.size() || !pending.empty()) && ++turns < 10000) {
      if (pending.empty()) {
        pending = input.substr(offset, t.read);
        offset += pending.size();
      }
      std::size_t turn_frames = 0;
      const auto* data = reinterpret_cast<const std::uint8_t*>(pending.data());
      const std::size_t taken = SplitAtFrameHeaders(
          scanner, data, pending.size(),
          [&](const FrameHeader& header, bool whole) {
            if (turn_frames == t.frames && whole) return AtHeader::kEndTurn;
            ++turn_frames;
            counted.push_back(header.type);
            return AtHeader::kGo;
          },
          [&](const std::uint8_t* run, std::size_t n) {
            fed.append(reinterpret_cast<const char*>(run), n);
            return true;
          },
          [&](const FrameHeader&) {
            judged_at.push_back(fed.size());
            return true;
          },
          [&] { return t.end_within_fragment; });
      pending.erase(0, taken);
    }
    const std::string where = "reads of " + std::to_string(t.read) + ", " + std::to_string(t.frames) + " frames";
    EXPECT_EQ(fed, input) << where;
    EXPECT_EQ(counted, types) << where;
    // The HEADERS frame's header, and the DATA frame's.
    const std::size_t headers_at = preface.size() + 9;
    const std::size_t data_at = headers_at + 5009 + 3009 + 17 + 1509;
    ASSERT_EQ(judged_at.size(), 2u) << where;
    EXPECT_TRUE(judged_at[0] >= headers_at && judged_at[0] < headers_at + 9) << where << ": " << judged_at[0];
    EXPECT_TRUE(judged_at[1] >= data_at && judged_at[1] < data_at + 9) << where << ": " << judged_at[1];
  }
}

}  // namespace
}  // namespace helper::http::http2
