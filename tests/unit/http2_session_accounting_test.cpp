// An HTTP/2 session driven by an nghttp2 client: what it keeps counted for
// its streams as they change must equal a count from scratch at every step,
// and nothing is left counted once every stream is done.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/request_pipeline.h"
#include "http2/session.h"

namespace helper::http::http2 {
namespace {

// Blocking work runs once the read that started it is done, as it would on
// another thread, and its answer goes back to the session.
class Owner final : public SessionOwner {
 public:
  void StartBlockingWork(std::shared_ptr<Stream> stream, api::BlockingWork work) override {
    work_.emplace_back(std::move(stream), std::move(work));
  }
  void Account() override {}
  void RunWork(Session& session) {
    while (!work_.empty()) {
      auto [stream, work] = std::move(work_.front());
      work_.pop_front();
      session.Answer(stream, work.run());
    }
  }

 private:
  std::deque<std::pair<std::shared_ptr<Stream>, api::BlockingWork>> work_;
};

// The client: the requests' statuses and which streams have closed.
struct Client {
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, int> status;
  std::map<std::int32_t, std::string> bodies;  // request bodies, read by the data provider
  std::map<std::int32_t, std::size_t> offsets;
  int closed = 0;

  Client() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self) {
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
            static_cast<Client*>(self)->status[frame->hd.stream_id] =
                std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t, std::uint32_t, void* self) {
          ++static_cast<Client*>(self)->closed;
          return 0;
        });
    nghttp2_session_client_new(&session, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    // A small window: a response longer than it waits for the client's
    // WINDOW_UPDATE, kept by its stream meanwhile.
    const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1000};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &window, 1);
  }
  ~Client() { nghttp2_session_del(session); }

  std::int32_t Request(const char* method, const char* path, std::string body = {}, bool end = true) {
    std::vector<nghttp2_nv> headers = {Header(":method", method), Header(":scheme", "http"),
                                       Header(":authority", "127.0.0.1:47890"), Header(":path", path)};
    if (!body.empty() || !end) headers.push_back(Header("content-type", "application/json"));
    nghttp2_data_provider provider{};
    provider.read_callback = [](nghttp2_session*, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source*, void* self) -> ssize_t {
      auto& client = *static_cast<Client*>(self);
      const std::string& body = client.bodies[id];
      std::size_t& offset = client.offsets[id];
      const std::size_t n = std::min(length, body.size() - offset);
      std::memcpy(buffer, body.data() + offset, n);
      offset += n;
      if (offset == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    const bool with_body = !body.empty();
    const std::int32_t id = nghttp2_submit_request(session, nullptr, headers.data(), headers.size(),
                                                   with_body ? &provider : nullptr, nullptr);
    if (with_body) bodies[id] = std::move(body);
    // The client gives up on the request right after its HEADERS.
    if (!end) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    return id;
  }
};

class SessionAccounting : public ::testing::Test {
 protected:
  void Check(const char* when) {
    const StreamsSummary kept = session_.Summarize();
    const StreamsSummary counted = session_.Recount();
    EXPECT_EQ(kept.bytes, counted.bytes) << when;
    EXPECT_EQ(kept.unsent_shared, counted.unsent_shared) << when;
    EXPECT_EQ(kept.answering, counted.answering) << when;
  }

  // Moves octets both ways, the client's in reads of `read_size`, until
  // neither side has more to say, checking the counts after every step.
  void Exchange(std::size_t read_size) {
    for (int round = 0; round < 10000; ++round) {
      std::string out;
      const std::uint8_t* data = nullptr;
      for (ssize_t n; (n = nghttp2_session_mem_send(client_.session, &data)) > 0;) {
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      for (std::size_t offset = 0; offset < out.size();) {
        // One turn; what it leaves is handed back on the next, as the connection does.
        now_ += std::chrono::milliseconds(1);
        const std::size_t taken = session_.Receive(reinterpret_cast<const std::uint8_t*>(out.data()) + offset,
                                                   std::min(read_size, out.size() - offset), now_);
        offset += taken;
        Check("after a read");
        if (taken == 0) break;
      }
      owner_.RunWork(session_);
      Check("after the blocking work");
      std::string back;
      session_.Produce(back, 65536);
      Check("after a write");
      if (!back.empty()) {
        nghttp2_session_mem_recv(client_.session, reinterpret_cast<const std::uint8_t*>(back.data()), back.size());
      }
      if (out.empty() && back.empty()) return;
    }
    FAIL() << "the exchange did not settle";
  }

  void ExpectNothingHeld() {
    const StreamsSummary kept = session_.Summarize();
    EXPECT_EQ(kept.unsent_shared, 0u);
    EXPECT_FALSE(kept.answering);
    EXPECT_EQ(kept.bytes, session_.Recount().bytes);
    EXPECT_LT(kept.bytes, sizeof(Stream));  // no stream is counted any more
  }

  boost::asio::io_context blocking_;
  api::RouteHandlers handlers_{
      [] { return std::string(64, 'a'); },
      [](const api::StartParams& params, std::uint64_t) { return params.path + params.arg; },
      [] { return std::string(); },
      [] { return std::make_shared<const std::string>(20000, 'l'); },
  };
  BlockingLane start_lane_{blocking_, 1};
  BlockingLane stop_lane_{blocking_, 1};
  ConnectionRegistry connections_{kDefaultMemoryCeilingBytes};
  ServerContext context_{handlers_, {start_lane_, stop_lane_}, connections_};
  ConnectionRegistration registration_ = connections_.Register(-1, "0");
  Owner owner_;
  Session session_{owner_, context_, registration_, 0};
  Client client_;
  FrameBudget::Clock::time_point now_ = FrameBudget::Clock::now();
};

TEST_F(SessionAccounting, KeptCountsMatchTheStreamsAtEveryStep) {
  // Its answer (the path and the argument) outgrows the client's window.
  const std::string start_body = R"({"path": "/nonexistent/program", "arg": ")" + std::string(5000, 'x') + "\"}";
  struct Case {
    const char* what;
    std::function<std::vector<std::int32_t>(Client&)> requests;
    std::size_t read_size;
    std::vector<int> statuses;  // in the order of the requests; 0: not looked at
  };
  const Case cases[] = {
      {"ten pings in one read",
       [](Client& c) {
         std::vector<std::int32_t> ids;
         for (int i = 0; i < 10; ++i) ids.push_back(c.Request("GET", "/ping"));
         return ids;
       },
       16384, std::vector<int>(10, 200)},
      {"logs, HEAD of logs (not allowed), and a ping, in reads of 7 octets",
       [](Client& c) {
         return std::vector<std::int32_t>{c.Request("GET", "/logs"), c.Request("HEAD", "/logs"),
                                          c.Request("GET", "/ping")};
       },
       7, {200, 405, 200}},
      {"a start whose body comes in small reads and whose answer waits for the window, and a stop",
       [&](Client& c) {
         return std::vector<std::int32_t>{c.Request("POST", "/start", start_body), c.Request("POST", "/stop")};
       },
       5, {0, 0}},
      {"a body past the bound, and a ping",
       [](Client& c) {
         return std::vector<std::int32_t>{c.Request("POST", "/start", std::string(1100000, ' ')),
                                          c.Request("GET", "/ping")};
       },
       16384, {413, 200}},
      {"a request the client resets as it sends it",
       [&](Client& c) { return std::vector<std::int32_t>{c.Request("POST", "/start", start_body, false)}; }, 16384,
       {0}},
  };
  Exchange(16384);  // the prefaces and settings
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    const int closed_before = client_.closed;
    const std::vector<std::int32_t> ids = test.requests(client_);
    Exchange(test.read_size);
    EXPECT_EQ(client_.closed - closed_before, static_cast<int>(ids.size()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (test.statuses[i] != 0) {
        EXPECT_EQ(client_.status[ids[i]], test.statuses[i]) << "request " << i;
      }
    }
    ExpectNothingHeld();
  }
  EXPECT_FALSE(session_.ending());
}

}  // namespace
}  // namespace helper::http::http2
