// The listeners' limits as clients meet them: idle connections closed after their time (and
// the slots they held given to a new client), the shared budget of buffered request bodies,
// refusals sent before an upload was read (which must still reach the uploader whole), a file
// that shrinks under an HTTP/2 stream, the deadline on the relay's engine connect, and an
// accept loop that pauses while the process has no descriptor to spare.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/async_task.hpp"
#include "base/runtime.hpp"
#include "core/gateway_stream_gate.hpp"
#include "docker/engine_route_table.hpp"
#include "gateway/data_gateway.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/http_server.hpp"
#include "gateway/model_transfer_listener.hpp"
#include "gateway/traffic.hpp"
#include "fake_engine.hpp"
#include "gateway_fixture.hpp"
#include "running_gateway.hpp"
#include "h2_frames.hpp"
#include "gateway_worker.hpp"
#include "link/incoming.hpp"
#include "link/registration.hpp"
#include "support/free_port.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::gateway {
namespace {

namespace ts = testing_support;
using ts::be32;
using ts::H2Frame;
using ts::h2_frame;
using ts::kH2Goaway;
using ts::kH2Headers;
using ts::kH2Settings;
using ts::take_frames;
using quorvel::testing::ScopedEnv;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kLimitsRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kTransferToken = "limits-transfer-secret";
constexpr const char* kLimitsDataToken = "limits-data-token";
constexpr std::string_view kProbe = "/__vrel_model_transfer_probe__";

// ---- raw clients ----

// A blocking loopback TCP client whose reads wait at most until a deadline.
class RawClient {
 public:
  // A `receive_buffer` other than 0 is set before connecting, so that the window it offers is small.
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Appends what arrives to `into`: false on a timeout, true with `closed` set at the end of the stream.
  bool read_some(std::string& into, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      return true;
    }
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

// One idle client of a listener: connected and silent, or after one request answered whole
// (HTTP/1.1 keep-alive, or HTTP/2 with no stream open afterwards).
enum class Idle { silent, http1_after_response, http2_after_response };

const char* idle_name(Idle kind) {
  switch (kind) {
    case Idle::silent: return "silent";
    case Idle::http1_after_response: return "http1 keep-alive";
    case Idle::http2_after_response: return "http2 without a stream";
  }
  return "?";
}

class IdleClient {
 public:
  IdleClient(std::uint16_t port, Idle kind) : client_(port), kind_(kind) {}

  // Empty when the client reached its idle state.
  std::string start() {
    if (!client_.connected()) return "cannot connect";
    const auto deadline = Clock::now() + 30s;
    if (kind_ == Idle::http1_after_response) {
      if (!client_.send("GET " + std::string(kProbe) + " HTTP/1.1\r\nHost: x\r\n\r\n")) return "send failed";
      while (received_.find("\r\n\r\n") == std::string::npos) {
        if (!client_.read_some(received_, deadline) || client_.closed()) return "no answer: " + received_;
      }
      if (!received_.starts_with("HTTP/1.1 204 ")) return "unexpected answer: " + received_;
      if (received_.find("onnection: close") != std::string::npos) return "not kept alive: " + received_;
      received_.clear();
    } else if (kind_ == Idle::http2_after_response) {
      const std::string request = std::string(ts::kH2Preface) + h2_frame(kH2Settings, 0, 0, "") +
                                  h2_frame(kH2Headers, 0x05, 1, ts::h2_request_block(kProbe));
      if (!client_.send(request)) return "send failed";
      bool answered = false;
      while (!answered) {
        if (!client_.read_some(buffer_, deadline) || client_.closed()) return "no answer";
        for (const auto& frame : take_frames(buffer_)) {
          if (frame.type == kH2Settings && (frame.flags & 0x1) == 0) client_.send(h2_frame(kH2Settings, 0x1, 0, ""));
          // 0x89: ":status 204" from the static table.
          if (frame.type == kH2Headers && frame.stream == 1) {
            if (frame.payload.empty() || frame.payload[0] != '\x89') return "not the probe's 204";
            if ((frame.flags & 0x1) == 0) return "the probe's stream stayed open";
            answered = true;
          }
        }
      }
    }
    idle_since_ = Clock::now();
    return {};
  }

  // Waits until the server closes the connection; what it sent before is kept.
  bool wait_closed(Clock::time_point deadline) {
    while (!client_.closed()) {
      if (!client_.read_some(kind_ == Idle::http2_after_response ? buffer_ : received_, deadline)) return false;
      if (kind_ == Idle::http2_after_response) {
        for (auto& frame : take_frames(buffer_)) frames_.push_back(std::move(frame));
      }
    }
    closed_after_ = Clock::now() - idle_since_;
    return true;
  }

  Idle kind() const { return kind_; }
  Clock::duration closed_after() const { return closed_after_; }
  // HTTP/1: bytes after the answer; HTTP/2: frames after the answer.
  const std::string& received() const { return received_; }
  const std::vector<H2Frame>& frames() const { return frames_; }

 private:
  RawClient client_;
  Idle kind_;
  std::string received_;
  std::string buffer_;
  std::vector<H2Frame> frames_;
  Clock::time_point idle_since_;
  Clock::duration closed_after_{};
};

// ---- the model-transfer listener with short time limits ----

constexpr auto kHeadLimit = 2000ms;
constexpr auto kIdleLimit = 2000ms;

class TransferLimits : public ::testing::Test {
 protected:
  TransferLimits()
      : cap_env_("VREL_MODEL_TRANSFER_MAX_CONNS", "3"),
        port_(quorvel::testing::free_port()),
        identity_env_("VREL_IDENTITY_DIR", (dir_ / "identity").string()),
        port_env_("VREL_MODEL_TRANSFER_PORT", std::to_string(port_)),
        manifest_env_("VREL_MANIFEST_PATH", (dir_ / "manifest.json").string()),
        runtime_(2) {}

  void SetUp() override {
    ts::write_identity(dir_ / "identity", ca_, "node-src");
    ts::write_file(dir_ / "identity" / "model_transfer_token", kTransferToken);
    write_manifest(0);
    snapshot_ = dir_ / "cache" / "hub" / "models--org--model" / "snapshots" / kLimitsRevision;
    ts::write_file(snapshot_ / "weights.bin", std::string(60, 'x'));
    runtime_.start();
  }

  void TearDown() override {
    task_.abort();
    runtime_.stop();
    runtime_.join();
  }

  void write_manifest(std::uint32_t mibps) {
    ts::write_file(dir_ / "manifest.json", ts::peer_serve_manifest(dir_ / "data", dir_ / "cache", true, false, 4, mibps));
  }

  void start_ready(std::chrono::milliseconds head_limit = kHeadLimit, std::chrono::milliseconds idle_limit = kIdleLimit,
                   std::chrono::milliseconds stall_limit = ListenerConfig{}.stall_timeout) {
    ListenerConfig config = model_transfer_listener_config();
    config.header_read_timeout = head_limit;
    config.idle_timeout = idle_limit;
    config.stall_timeout = stall_limit;
    set_model_transfer_state("waiting_for_credentials", port_, std::nullopt, std::nullopt);
    task_ = base::spawn(runtime_.executor(), model_transfer_listener(nullptr, config));
    ASSERT_TRUE(ts::wait_until([] { return model_transfer_state().state == "ready"; }));
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string bearer() const {
    return "authorization: Bearer " + ts::models_grant(kTransferToken, "node-src", "org/model", kLimitsRevision);
  }

  ScopedEnv cap_env_;
  quorvel::testing::TempDir dir_;
  quorvel::testing::TestCa ca_;
  std::uint16_t port_;
  ScopedEnv identity_env_;
  ScopedEnv port_env_;
  ScopedEnv manifest_env_;
  base::Runtime runtime_;
  base::TaskHandle task_;
  std::filesystem::path snapshot_;
};

// Each kind of idle client is closed once its limit has passed: the silent one and the
// kept-alive HTTP/1.1 one after the head limit, the HTTP/2 one after the idle time with a
// GOAWAY (no error) that reaches it before the close; the server sends nothing else.
TEST_F(TransferLimits, IdleConnectionsAreClosed) {
  start_ready();
  std::vector<std::unique_ptr<IdleClient>> clients;
  for (const Idle kind : {Idle::silent, Idle::http1_after_response, Idle::http2_after_response}) {
    clients.push_back(std::make_unique<IdleClient>(port_, kind));
    ASSERT_EQ(clients.back()->start(), "") << idle_name(kind);
  }
  const auto deadline = Clock::now() + 60s;
  for (auto& client : clients) {
    const char* name = idle_name(client->kind());
    ASSERT_TRUE(client->wait_closed(deadline)) << name << " was not closed";
    // Not before its limit (less a margin for the time the answer took to reach the client).
    EXPECT_GE(client->closed_after(), (client->kind() == Idle::http2_after_response ? kIdleLimit : kHeadLimit) / 2)
        << name;
    if (client->kind() != Idle::http2_after_response) {
      EXPECT_EQ(client->received(), "") << name;
      continue;
    }
    // A GOAWAY without error naming the last stream, read before the end of the stream.
    ASSERT_EQ(client->frames().size(), 1u) << name;
    const H2Frame& goaway = client->frames().front();
    EXPECT_EQ(goaway.type, kH2Goaway);
    ASSERT_EQ(goaway.payload.size(), 8u);
    EXPECT_EQ(be32(goaway.payload.substr(0, 4)), 1u) << "last stream id";
    EXPECT_EQ(be32(goaway.payload.substr(4, 4)), 0u) << "error code";
  }
}

// Every free slot taken by an idle client: a new client is turned away while they hold the
// slots, and served once the listener has closed them, without anyone closing them by hand.
TEST_F(TransferLimits, IdleClientsCannotHoldEverySlot) {
  // Long enough that the slots are surely still held when the new client comes.
  start_ready(6000ms, 6000ms);
  const ListenerConfig& config = model_transfer_listener_config();
  const std::size_t free_slots = config.max_connections - config.counters->active_connections.load();
  ASSERT_GT(free_slots, 0u);
  std::vector<std::unique_ptr<IdleClient>> clients;
  const Idle kinds[] = {Idle::silent, Idle::http1_after_response, Idle::http2_after_response};
  for (std::size_t i = 0; i < free_slots; ++i) {
    const Idle kind = kinds[i % 3];
    clients.push_back(std::make_unique<IdleClient>(port_, kind));
    ASSERT_EQ(clients.back()->start(), "") << idle_name(kind);
  }
  ASSERT_TRUE(ts::wait_until([&] { return config.counters->active_connections.load() == config.max_connections; }));
  const std::uint64_t rejected = config.counters->rejected_connections.load();
  const auto turned_away = ts::curl({"--http1.1", url(std::string(kProbe))});
  EXPECT_NE(turned_away.exit_code, 0);
  EXPECT_EQ(turned_away.status, 0) << turned_away.headers;
  EXPECT_GT(config.counters->rejected_connections.load(), rejected);

  const auto deadline = Clock::now() + 60s;
  for (auto& client : clients) EXPECT_TRUE(client->wait_closed(deadline)) << idle_name(client->kind());
  for (const char* mode : {"--http1.1", "--http2-prior-knowledge"}) {
    EXPECT_TRUE(ts::wait_until([&] { return ts::curl({mode, url(std::string(kProbe))}).status == 204; })) << mode;
  }
}

// A paced transfer that lasts longer than the idle time and the stall limit is not cut by
// them, over either protocol: the pacing waits are not the client's.
TEST_F(TransferLimits, TransfersOutlastingTheIdleTimeComplete) {
  write_manifest(1);
  std::string weights(3 << 20, '\0');
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<char>((i * 2654435761u) >> 11);
  ts::write_file(snapshot_ / "slow.bin", weights);
  // The clients must take each flow-control window within the stall limit: on a loaded
  // machine under the sanitizers one second was too short for that, and 2 s still ends well
  // before a 3 MiB file at 1 MiB/s does.
  start_ready(kHeadLimit, kIdleLimit, 2000ms);
  const std::string file = url("/files/models/models--org--model/slow.bin");
  quorvel::testing::ProcessOptions options;
  options.args = {"-H", bearer(), file};
  auto h2 = quorvel::testing::ChildProcess::start("/usr/bin/nghttp", options);
  const auto h1 = ts::curl({"--http1.1", "-H", bearer(), file});
  const auto h2_result = h2.wait(120s);
  EXPECT_EQ(h1.status, 200) << h1.headers;
  EXPECT_TRUE(h1.body == weights) << h1.body.size();
  EXPECT_EQ(h2_result.exit_code, 0) << h2_result.err;
  EXPECT_TRUE(h2_result.out == weights) << h2_result.out.size() << " bytes; " << h2_result.err;
}

// The HTTP/2 twin of the HTTP/1.1 case: a file that shrinks while its stream is paced out ends
// in RST_STREAM for that stream (no END_STREAM on a short body), and the connection is not
// torn down: nghttp sees no GOAWAY before the reset.
TEST_F(TransferLimits, ShrunkenFileResetsTheHttp2Stream) {
  write_manifest(1);
  const auto shrinking = snapshot_ / "shrinks.bin";
  ts::write_file(shrinking, std::string(8 << 20, 'b'));
  start_ready();
  quorvel::testing::ProcessOptions options;
  options.args = {"-v", "--no-dep", "-H", bearer(), url("/files/models/models--org--model/shrinks.bin")};
  auto client = quorvel::testing::ChildProcess::start("/usr/bin/nghttp", options);
  ASSERT_TRUE(client.wait_for_output("content-length: 8388608", 60s)) << client.out().substr(0, 4000) << client.err();
  ASSERT_EQ(::truncate(shrinking.c_str(), 1 << 20), 0);
  const auto result = client.wait(120s);
  ASSERT_FALSE(result.timed_out);
  const std::string& out = result.out;
  const auto reset = out.find("recv RST_STREAM frame <length=4, flags=0x00, stream_id=1>");
  ASSERT_NE(reset, std::string::npos) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  EXPECT_NE(out.find("(error_code=INTERNAL_ERROR(0x02))", reset), std::string::npos);
  EXPECT_EQ(out.find("recv GOAWAY"), std::string::npos);
  // No DATA frame ended the stream, and less than the announced length arrived.
  EXPECT_EQ(out.find("flags=0x01, stream_id=1>"), std::string::npos);
  std::size_t data = 0;
  for (std::size_t at = 0; (at = out.find("recv DATA frame <length=", at)) != std::string::npos; ++at) {
    data += std::strtoul(out.c_str() + at + 24, nullptr, 10);
  }
  EXPECT_GT(data, 0u);
  EXPECT_LT(data, std::size_t{8} << 20);
}

// ---- clients that stall part-way ----

// HPACK integer with an `prefix`-bit prefix whose other bits are `first`.
std::string hpack_integer(std::size_t value, int prefix, std::uint8_t first) {
  const std::size_t max = (std::size_t{1} << prefix) - 1;
  std::string out;
  if (value < max) {
    out += static_cast<char>(first | value);
    return out;
  }
  out += static_cast<char>(first | max);
  value -= max;
  while (value >= 128) {
    out += static_cast<char>(0x80 | (value & 0x7f));
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

// A probe request carrying `fields` extra header fields of `size` value bytes each, as literals
// without indexing and with new names.
std::string h2_block_with_fields(std::size_t fields, std::size_t size) {
  std::string block = ts::h2_request_block(kProbe);
  for (std::size_t i = 0; i < fields; ++i) {
    const std::string name = "x-field-" + std::to_string(i);
    block += hpack_integer(0, 4, 0x00);
    block += hpack_integer(name.size(), 7, 0x00) + name;
    block += hpack_integer(size, 7, 0x00) + std::string(size, 'v');
  }
  return block;
}

// A header block as HEADERS (END_STREAM) and as many CONTINUATION frames as it needs.
std::string h2_headers_frames(std::uint32_t stream, const std::string& block) {
  constexpr std::size_t kMaxFrame = 16384;
  constexpr std::uint8_t kContinuation = 0x9;
  std::string out;
  for (std::size_t at = 0; at < block.size() || at == 0; at += kMaxFrame) {
    const bool last = at + kMaxFrame >= block.size();
    const std::uint8_t type = at == 0 ? kH2Headers : kContinuation;
    const std::uint8_t flags = static_cast<std::uint8_t>((at == 0 ? ts::kH2EndStream : 0) | (last ? ts::kH2EndHeaders : 0));
    out += h2_frame(type, flags, stream, std::string_view(block).substr(at, kMaxFrame));
    if (last) break;
  }
  return out;
}

// What a stalling client does to hold its connection.
enum class Stall {
  // HTTP/2: the preface and a HEADERS frame whose header block never ends.
  h2_header_block_open,
  // HTTP/1.1: requests of a large file pipelined, the answers never read.
  h1_pipelined_unread,
  // HTTP/2: a request whose answer the client's zero flow-control window holds back.
  h2_zero_window,
  // HTTP/1.1: a request head sent a byte at a time, never finished.
  h1_slow_head,
};

const char* stall_id(Stall kind) {
  switch (kind) {
    case Stall::h2_header_block_open: return "Http2HeaderBlockLeftOpen";
    case Stall::h1_pipelined_unread: return "Http1PipelinedAnswersNeverRead";
    case Stall::h2_zero_window: return "Http2ZeroWindow";
    case Stall::h1_slow_head: return "Http1SlowRequestHead";
  }
  return "Unknown";
}

class StallingClient {
 public:
  StallingClient(std::uint16_t port, Stall kind, const std::string& file_target, const std::string& bearer)
      // A small receive buffer: the answers fill it, and then the server's send buffer, soon.
      : client_(port, kind == Stall::h1_pipelined_unread ? 4096 : 0), kind_(kind) {
    if (!client_.connected()) return;
    switch (kind) {
      case Stall::h2_header_block_open: {
        const std::string block = ts::h2_request_block(kProbe);
        // Half the block, END_STREAM without END_HEADERS.
        sent_ = client_.send(std::string(ts::kH2Preface) + h2_frame(kH2Settings, 0, 0, "") +
                             h2_frame(kH2Headers, ts::kH2EndStream, 1, block.substr(0, block.size() / 2)));
        break;
      }
      case Stall::h1_pipelined_unread: {
        std::string requests;
        for (int i = 0; i < 4; ++i) requests += "GET " + file_target + " HTTP/1.1\r\nHost: x\r\n" + bearer + "\r\n\r\n";
        sent_ = client_.send(requests);
        break;
      }
      case Stall::h2_zero_window: {
        // SETTINGS_INITIAL_WINDOW_SIZE (0x4) = 0.
        const std::string zero_window("\x00\x04\x00\x00\x00\x00", 6);
        const std::string value = bearer.substr(bearer.find(':') + 2);
        std::string block = ts::h2_request_block(file_target);
        block += hpack_integer(0, 4, 0x00) + hpack_integer(13, 7, 0x00) + "authorization";
        block += hpack_integer(value.size(), 7, 0x00) + value;
        sent_ = client_.send(std::string(ts::kH2Preface) + h2_frame(kH2Settings, 0, 0, zero_window) +
                             h2_frame(kH2Headers, ts::kH2EndStream | ts::kH2EndHeaders, 1, block));
        break;
      }
      case Stall::h1_slow_head:
        sent_ = client_.send("GET " + std::string(kProbe) + " HTTP/1.1\r\nHost: x\r\nX-Slow: ");
        break;
    }
    last_byte_ = Clock::now();
  }

  bool started() const { return client_.connected() && sent_; }

  // One round of stalling, without blocking: the HTTP/2 clients read what came (the one with a
  // window acknowledges SETTINGS), the slow head gets another byte every 200 ms; the pipelining client reads nothing.
  void pump() {
    if (client_.closed() || kind_ == Stall::h1_pipelined_unread) return;
    if (kind_ == Stall::h1_slow_head) {
      if (Clock::now() - last_byte_ >= 200ms) {
        last_byte_ = Clock::now();
        if (!client_.send("x")) client_.close();
      }
      return;
    }
    while (client_.read_some(received_, Clock::now() + 10ms) && !client_.closed()) {
      for (auto& frame : take_frames(received_)) {
        // Inside an open header block only CONTINUATION may follow: no acknowledgement there.
        if (frame.type == kH2Settings && (frame.flags & 0x1) == 0 && kind_ != Stall::h2_header_block_open) {
          client_.send(h2_frame(kH2Settings, 0x1, 0, ""));
        }
        frames_.push_back(std::move(frame));
      }
    }
  }

  const std::vector<H2Frame>& frames() const { return frames_; }

 private:
  RawClient client_;
  Stall kind_;
  bool sent_ = false;
  std::string received_;
  std::vector<H2Frame> frames_;
  Clock::time_point last_byte_;
};

// Each way of stalling, with every slot taken by such clients: a new client is turned away
// while they hold them; the listener frees them once their limit passed (the head limit for a
// head or header block, the stall limit for a write that moves nothing, the stall and then the
// idle limit for a stream the client's window holds back) while the clients go on stalling;
// a new client is served after.
class StallingClients : public TransferLimits, public ::testing::WithParamInterface<Stall> {};

TEST_P(StallingClients, LoseTheirSlots) {
  ts::write_file(snapshot_ / "large.bin", std::string(8 << 20, 'l'));
  // Long enough that the slots are surely still held when the new client comes.
  constexpr auto kLimit = 4000ms;
  start_ready(kLimit, kLimit, kLimit);
  const ListenerConfig& config = model_transfer_listener_config();
  const std::string file = "/files/models/models--org--model/large.bin";
  const Stall kind = GetParam();
  ASSERT_TRUE(ts::wait_until([&] { return config.counters->active_connections.load() == 0; }));
  const auto began = Clock::now();
  std::vector<std::unique_ptr<StallingClient>> clients;
  for (std::size_t i = 0; i < config.max_connections; ++i) {
    clients.push_back(std::make_unique<StallingClient>(port_, kind, file, bearer()));
    ASSERT_TRUE(clients.back()->started());
  }
  ASSERT_TRUE(ts::wait_until([&] { return config.counters->active_connections.load() == config.max_connections; }));
  const std::uint64_t rejected = config.counters->rejected_connections.load();
  EXPECT_EQ(ts::curl({"--http1.1", url(std::string(kProbe))}).status, 0);
  EXPECT_GT(config.counters->rejected_connections.load(), rejected);

  const bool freed = ts::wait_until(
      [&] {
        for (auto& client : clients) client->pump();
        return config.counters->active_connections.load() == 0;
      },
      60s);
  ASSERT_TRUE(freed) << config.counters->active_connections.load() << " slots still held";
  EXPECT_GE(Clock::now() - began, kLimit / 2);
  if (kind == Stall::h2_zero_window) {
    for (auto& client : clients) client->pump();
    // The stream is reset (CANCEL), then the connection ends with a GOAWAY without error.
    const auto& frames = clients.front()->frames();
    std::string seen;
    for (const auto& frame : frames) seen += " " + std::to_string(frame.type) + "/" + std::to_string(frame.stream);
    const auto reset = std::find_if(frames.begin(), frames.end(), [](const H2Frame& f) { return f.type == 0x3; });
    ASSERT_NE(reset, frames.end()) << "frames (type/stream):" << seen;
    EXPECT_EQ(reset->stream, 1u);
    EXPECT_EQ(be32(reset->payload), 0x8u) << "error code";
    const auto goaway = std::find_if(reset, frames.end(), [](const H2Frame& f) { return f.type == kH2Goaway; });
    ASSERT_NE(goaway, frames.end());
    ASSERT_EQ(goaway->payload.size(), 8u);
    EXPECT_EQ(be32(goaway->payload.substr(4, 4)), 0u) << "error code";
  }
  for (const char* mode : {"--http1.1", "--http2-prior-knowledge"}) {
    EXPECT_TRUE(ts::wait_until([&] { return ts::curl({mode, url(std::string(kProbe))}).status == 204; })) << mode;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, StallingClients,
                         ::testing::Values(Stall::h2_header_block_open, Stall::h1_pipelined_unread, Stall::h2_zero_window,
                                           Stall::h1_slow_head),
                         [](const ::testing::TestParamInfo<Stall>& info) { return std::string(stall_id(info.param)); });

// An HTTP/2 header list over the bound is answered 431 and never reaches the handler; one
// within it is served. The list is spread over CONTINUATION frames either way.
TEST_F(TransferLimits, Http2HeaderListsAreBounded) {
  start_ready();
  struct Case {
    std::size_t fields;
    bool served;
  };
  // Each field counts its name, 1000 value bytes and 32.
  for (const Case c : {Case{50, true}, Case{80, false}}) {
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(std::string(ts::kH2Preface) + h2_frame(kH2Settings, 0, 0, "") +
                            h2_headers_frames(1, h2_block_with_fields(c.fields, 1000))));
    std::string buffer;
    std::optional<H2Frame> answer;
    const auto deadline = Clock::now() + 30s;
    while (!answer && client.read_some(buffer, deadline) && !client.closed()) {
      for (auto& frame : take_frames(buffer)) {
        if (frame.type == kH2Settings && (frame.flags & 0x1) == 0) client.send(h2_frame(kH2Settings, 0x1, 0, ""));
        if (frame.type == kH2Headers && frame.stream == 1) answer = std::move(frame);
      }
    }
    ASSERT_TRUE(answer) << c.fields << " fields: no answer";
    if (c.served) {
      // 0x89: ":status 204" from the static table.
      EXPECT_EQ(answer->payload.substr(0, 1), "\x89") << c.fields << " fields";
    } else {
      // ":status" by its index and 431 as a literal.
      EXPECT_NE(answer->payload.find("431"), std::string::npos) << c.fields << " fields";
      EXPECT_NE(answer->flags & ts::kH2EndStream, 0) << "a body after the refusal";
    }
  }
}

// ---- the data gateway ----

// A listening socket whose accept queue is full: the kernel drops further SYNs, so a connect
// to it never completes.
class SilentEngine {
 public:
  SilentEngine() : acceptor_(io_) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen(0);
    for (int i = 0; i < 16 && !full_; ++i) {
      auto& socket = fillers_.emplace_back(io_);
      socket.open(tcp::v4());
      socket.non_blocking(true);
      // The system call itself: asio's connect waits for the handshake even on a non-blocking socket.
      const auto target = acceptor_.local_endpoint();
      (void)::connect(socket.native_handle(), target.data(), static_cast<socklen_t>(target.size()));
      pollfd p{socket.native_handle(), POLLOUT, 0};
      full_ = ::poll(&p, 1, 300) == 0;
    }
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // True when the last connect hung: the engine really does not answer.
  bool full() const { return full_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::list<tcp::socket> fillers_;
  bool full_ = false;
};

// An upload over TLS whose body the test sends piece by piece.
class SlowUpload {
 public:
  SlowUpload(std::uint16_t port, const std::string& target, std::size_t declared)
      : context_(asio::ssl::context::tls_client), stream_(io_, context_) {
    stream_.set_verify_mode(asio::ssl::verify_none);
    stream_.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    stream_.handshake(asio::ssl::stream_base::client);
    const std::string head = "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + kLimitsDataToken +
                             "\r\nConnection: close\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(declared) + "\r\n\r\n";
    asio::write(stream_, asio::buffer(head));
  }
  void send(std::size_t n) { asio::write(stream_, asio::buffer(std::string(n, 'u'))); }
  // The rest of the body, then the whole answer.
  std::string finish(std::size_t n) {
    send(n);
    std::string answer;
    boost::system::error_code ec;
    asio::read(stream_, asio::dynamic_buffer(answer), ec);
    return answer;
  }
  void abandon() {
    boost::system::error_code ec;
    stream_.lowest_layer().close(ec);
  }

 private:
  asio::io_context io_;
  asio::ssl::context context_;
  asio::ssl::stream<tcp::socket> stream_;
};

// Plain loopback connections carried over TLS to the gateway, so that nghttp can speak HTTP/2
// to it with prior knowledge: the gateway's ALPN offers only http/1.1, and nghttp speaks
// HTTP/2 over TLS only where ALPN chose it.
class TlsTunnel {
  using TlsStream = asio::ssl::stream<tcp::socket>;

 public:
  explicit TlsTunnel(std::uint16_t target)
      : target_(target), context_(asio::ssl::context::tls_client), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    context_.set_verify_mode(asio::ssl::verify_none);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsTunnel() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    const tcp::endpoint gateway(asio::ip::make_address("127.0.0.1"), target_);
    for (;;) {
      boost::system::error_code ec;
      auto plain = std::make_shared<tcp::socket>(io_);
      co_await acceptor_.async_accept(*plain, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto tls = std::make_shared<TlsStream>(io_, context_);
      co_await tls->lowest_layer().async_connect(gateway, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_await tls->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;
      asio::co_spawn(io_, pump(plain, tls, *plain, *tls), asio::detached);
      asio::co_spawn(io_, pump(plain, tls, *tls, *plain), asio::detached);
    }
  }

  template <class From, class To>
  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> plain, std::shared_ptr<TlsStream> tls, From& from,
                                    To& to) {
    std::vector<char> buffer(65536);
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n =
          co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ignored;
    plain->close(ignored);
    tls->lowest_layer().close(ignored);
  }

  asio::io_context io_;
  std::uint16_t target_;
  asio::ssl::context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Restores the process-wide budget however the test ends.
struct BudgetOverride {
  explicit BudgetOverride(std::uint64_t bytes) : old(buffered_body_budget()) { set_buffered_body_budget(bytes); }
  ~BudgetOverride() { set_buffered_body_budget(old); }
  std::uint64_t old;
};

class GatewayLimits : public ts::RunningGateway {
 protected:
  GatewayLimits() : RunningGateway(2) {}

  void start(DataGatewaySettings settings = {}) {
    write_gateway_identity("node-gw", kLimitsDataToken);
    serve(std::move(settings));
  }

  void TearDown() override {
    stop_gateway();
    docker::remove_engine_routes(kOwner);
  }

  void route(std::uint16_t engine_port) { docker::insert_engine_route(engine_port, kOwner, "127.0.0.1"); }
  std::string target(std::uint16_t engine_port, const std::string& tail) const {
    return "/engine/" + std::to_string(engine_port) + tail;
  }
  std::filesystem::path body_file(std::size_t size) {
    const auto file = dir_ / ("body-" + std::to_string(size));
    if (!std::filesystem::exists(file)) ts::write_file(file, std::string(size, 'c'));
    return file;
  }
  ts::CurlResult upload(std::uint16_t engine_port, std::size_t size) {
    const auto file = body_file(size);
    auto args = trusted_args(kLimitsDataToken);
    args.insert(args.end(), {"-H", "Expect:", "-H", "Content-Type: application/octet-stream", "--data-binary",
                             "@" + file.string(), gateway_url(target(engine_port, "/upload"))});
    return ts::curl(args);
  }

  static constexpr const char* kOwner = "limits-engine";
};

constexpr std::string_view kBudgetRefusal =
    R"({"error":{"message":"request body budget of the gateway is exhausted","type":"gateway_error","code":"gateway_busy"}})";

// Two uploads that stall part-way hold most of the budget: a body that does not fit is refused
// with the gateway's 503 form over HTTP/1.1 and HTTP/2 and never reaches the engine; when one
// upload completes the smaller body fits again, and when the other is abandoned the whole
// budget is free.
TEST_F(GatewayLimits, BufferedBodiesShareOneBudget) {
  ts::FakeEngine engine;
  route(engine.port());
  const BudgetOverride budget(1'000'000);
  start();
  TlsTunnel tunnel(port_);
  auto h2_upload = [&](std::size_t size) {
    return ts::nghttp({"-v", "-d", body_file(size).string(), "-H", std::string("authorization: Bearer ") + kLimitsDataToken,
                       "http://127.0.0.1:" + std::to_string(tunnel.port()) + target(engine.port(), "/upload")});
  };
  constexpr std::size_t kChunk = 64 * 1024;
  // What the server holds lags what was sent by at most a read chunk per upload.
  SlowUpload first(port_, target(engine.port(), "/first"), 11 * kChunk);
  first.send(10 * kChunk);
  SlowUpload second(port_, target(engine.port(), "/second"), 6 * kChunk);
  second.send(5 * kChunk);
  ASSERT_TRUE(ts::wait_until([] { return buffered_body_bytes_in_use() >= 13 * kChunk; })) << buffered_body_bytes_in_use();
  const std::uint64_t held = buffered_body_bytes_in_use();

  // More than is left, and small enough to be sent whole before the gateway answers and closes.
  const auto refused = upload(engine.port(), 200'000);
  EXPECT_EQ(refused.status, 503) << refused.headers;
  EXPECT_EQ(refused.body, kBudgetRefusal);
  EXPECT_EQ(ts::header_value(refused, "content-type"), "application/json");
  const auto h2_refused = h2_upload(200'000);
  EXPECT_NE(h2_refused.out.find(":status: 503"), std::string::npos) << h2_refused.out.substr(0, 4000) << h2_refused.err;
  EXPECT_NE(h2_refused.out.find(kBudgetRefusal), std::string::npos);
  EXPECT_EQ(engine.last_head(), "") << "a refused body reached the engine";
  EXPECT_EQ(buffered_body_bytes_in_use(), held);

  const std::string answer = second.finish(kChunk);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_NE(answer.find("engine says /second"), std::string::npos) << answer;
  EXPECT_EQ(engine.last_body_size(), 6 * kChunk);
  EXPECT_TRUE(ts::wait_until([] { return buffered_body_bytes_in_use() <= 10 * kChunk; }));
  const auto fits = upload(engine.port(), 200'000);
  EXPECT_EQ(fits.status, 200) << fits.headers << fits.body;
  EXPECT_EQ(fits.body, "engine says /upload");
  EXPECT_EQ(engine.last_body_size(), 200'000u);
  const auto h2_fits = h2_upload(150'000);
  EXPECT_NE(h2_fits.out.find(":status: 200"), std::string::npos) << h2_fits.out.substr(0, 4000) << h2_fits.err;
  EXPECT_EQ(engine.last_body_size(), 150'000u);

  first.abandon();
  EXPECT_TRUE(ts::wait_until([] { return buffered_body_bytes_in_use() == 0; })) << buffered_body_bytes_in_use();
  const auto whole = upload(engine.port(), 900'000);
  EXPECT_EQ(whole.status, 200) << whole.headers << whole.body;
  EXPECT_EQ(whole.body, "engine says /upload");
  EXPECT_EQ(engine.last_body_size(), 900'000u);
  EXPECT_TRUE(ts::wait_until(counts_idle));
}

// A refusal sent while the client is still uploading reaches it whole: closed at once with the
// body unread, the kernel answers the bytes still coming with a reset, which curl sees as a
// failed send or receive instead of the answer. Over the budget of buffered bodies (refused
// part-way through the body) and with a declared length beyond the relay's cap (refused before
// any of it is read), several times each.
TEST_F(GatewayLimits, RefusalsOfUnreadBodiesReachTheUploader) {
  ts::FakeEngine engine;
  route(engine.port());
  const BudgetOverride budget(1'000'000);
  start();
  struct Case {
    const char* name;
    std::size_t size;
    HttpResponse refusal;
  };
  const Case cases[] = {
      {"over the budget", 8 << 20, gateway_error_response(GatewayError::of(GatewayError::Kind::body_budget_exhausted))},
      {"beyond the cap", kRelayBodyCap + 1, gateway_error_response(GatewayError::of(GatewayError::Kind::payload_too_large))},
  };
  for (const Case& c : cases) {
    for (int attempt = 0; attempt < 6; ++attempt) {
      const auto result = upload(engine.port(), c.size);
      EXPECT_EQ(result.exit_code, 0) << c.name << " #" << attempt << ": " << result.headers;
      EXPECT_EQ(result.status, static_cast<int>(c.refusal.status)) << c.name << " #" << attempt;
      EXPECT_EQ(result.body, c.refusal.body) << c.name << " #" << attempt;
    }
  }
  EXPECT_EQ(engine.last_head(), "") << "a refused body reached the engine";
  EXPECT_TRUE(ts::wait_until([] { return buffered_body_bytes_in_use() == 0; })) << buffered_body_bytes_in_use();
  const auto fits = upload(engine.port(), 500'000);
  EXPECT_EQ(fits.status, 200) << fits.headers << fits.body;
  EXPECT_EQ(engine.last_body_size(), 500'000u);
  EXPECT_TRUE(ts::wait_until(counts_idle));
}

// A body stays counted until it has gone to the engine: while the relay still waits to connect
// to an engine that does not answer, the bytes it holds keep their share of the budget.
TEST_F(GatewayLimits, BodyWaitingForTheEngineKeepsItsShare) {
  SilentEngine silent;
  ASSERT_TRUE(silent.full()) << "the engine's accept queue never filled";
  ts::FakeEngine engine;
  route(silent.port());
  route(engine.port());
  const BudgetOverride budget(1'000'000);
  DataGatewaySettings settings;
  // Long enough for the refused upload to come while the first one waits.
  settings.engine_connect_timeout = 15000ms;
  start(settings);
  ts::write_file(dir_ / "held.bin", std::string(950'000, 'h'));
  quorvel::testing::ProcessOptions options;
  options.args = {"-sS", "--noproxy", "*", "--cacert", (dir_ / "root.pem").string(), "-H",
                  std::string("Authorization: Bearer ") + kLimitsDataToken, "-H", "Expect:", "--data-binary",
                  "@" + (dir_ / "held.bin").string(),
                  "https://localhost:" + std::to_string(port_) + target(silent.port(), "/upload")};
  auto held = quorvel::testing::ChildProcess::start("/usr/bin/curl", options);
  // Read whole and on its way to the engine: the relay's share is still taken.
  ASSERT_TRUE(ts::wait_until([] { return buffered_body_bytes_in_use() == 950'000; })) << buffered_body_bytes_in_use();
  // Within one read chunk: the gateway has read it whole when it refuses, so curl is not cut off
  // while still sending.
  const auto refused = upload(engine.port(), 60'000);
  EXPECT_EQ(refused.status, 503) << refused.headers;
  EXPECT_EQ(refused.body, kBudgetRefusal);
  const auto held_result = held.wait(120s);
  EXPECT_NE(held_result.out.find("\"code\":\"bad_gateway\""), std::string::npos) << held_result.out;
  EXPECT_TRUE(ts::wait_until([] { return buffered_body_bytes_in_use() == 0; }));
  EXPECT_EQ(upload(engine.port(), 500'000).status, 200);
  EXPECT_EQ(engine.last_body_size(), 500'000u);
  EXPECT_TRUE(ts::wait_until(counts_idle));
}

// An engine that never answers the TCP handshake: the relay gives up at its connect deadline
// and answers with the gateway's 502 form, and the request's counts are released.
TEST_F(GatewayLimits, EngineConnectIsBoundedByTheDeadline) {
  SilentEngine silent;
  ASSERT_TRUE(silent.full()) << "the engine's accept queue never filled";
  route(silent.port());
  constexpr auto kDeadline = 1500ms;
  DataGatewaySettings settings;
  settings.engine_connect_timeout = kDeadline;
  start(settings);
  for (const char* mode : {"GET", "POST"}) {
    std::vector<std::string> args = {"--cacert", (dir_ / "root.pem").string(), "-X", mode, "-H",
                                     std::string("Authorization: Bearer ") + kLimitsDataToken};
    if (std::string_view(mode) == "POST") args.insert(args.end(), {"-d", "{}"});
    args.push_back("https://localhost:" + std::to_string(port_) + target(silent.port(), "/v1/models"));
    const auto began = Clock::now();
    const auto result = ts::curl(args);
    const auto took = Clock::now() - began;
    // Without the deadline the kernel retries the SYN for minutes and curl gives up first.
    EXPECT_EQ(result.status, 502) << mode << result.headers;
    EXPECT_TRUE(result.body.starts_with(R"({"error":{"message":"engine unavailable: )")) << result.body;
    EXPECT_NE(result.body.find("timeout"), std::string::npos) << result.body;
    EXPECT_TRUE(result.body.ends_with(R"(","type":"gateway_error","code":"bad_gateway"}})")) << result.body;
    EXPECT_GE(took, kDeadline) << mode;
    EXPECT_TRUE(ts::wait_until(counts_idle)) << mode;
  }
  EXPECT_EQ(DataGatewaySettings{}.engine_connect_timeout, 10'000ms);
}

// ---- the accept loop out of descriptors (the worker daemon) ----

std::set<int> open_descriptors(pid_t pid) {
  std::set<int> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.insert(std::atoi(entry.path().filename().c_str()));
  }
  return fds;
}

struct AcceptTrace {
  std::size_t calls = 0;     // accept and accept4 calls seen
  std::size_t emfile = 0;    // of which failed with EMFILE
  double first = 0, last = 0;  // times of the first and last EMFILE failure (seconds)
};

// strace -f -ttt lines: "[pid N] 1734000000.123456 accept4(...) = -1 EMFILE (...)".
AcceptTrace read_accept_trace(const std::string& text) {
  AcceptTrace trace;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // an unfinished line
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const auto call = line.find(" accept");
    if (call == std::string::npos || line.find("resumed>") != std::string::npos) continue;
    ++trace.calls;
    if (line.find("EMFILE") == std::string::npos) continue;
    auto stamp_start = line.rfind(' ', call - 1);
    stamp_start = stamp_start == std::string::npos ? 0 : stamp_start + 1;
    const double at = std::atof(line.substr(stamp_start, call - stamp_start).c_str());
    if (trace.emfile++ == 0) trace.first = at;
    trace.last = at;
  }
  return trace;
}

TEST(AcceptLoop, PausesWhileOutOfDescriptorsAndServesAfter) {
  if (!ts::can_run_worker_namespaced()) GTEST_SKIP() << "needs mount namespaces";
  quorvel::testing::TempDir dir;
  quorvel::testing::TestCa ca;
  std::filesystem::create_directories(dir / "cache");
  ts::GatewayWorkerOptions o;
  o.dir = dir / "worker";
  o.cache = dir / "cache";
  o.worker_id = "node-accept";
  o.files_port = quorvel::testing::free_port();
  o.gateway_port = quorvel::testing::free_port();
  o.threads = 2;
  ts::GatewayWorker worker(o, ca);
  ASSERT_EQ(worker.error(), "");
  const std::string probe = "http://127.0.0.1:" + std::to_string(o.files_port) + std::string(kProbe);
  ASSERT_TRUE(ts::wait_until([&] { return ts::curl({probe}).status == 204; }, 90s)) << worker.log();
  // Registration writes the gateway's credentials on the acknowledgement: out of descriptors
  // before that, the daemon would fail its session instead of its accepts. An answered command
  // comes after the acknowledgement was handled.
  ASSERT_TRUE(worker.command("cmd:model_transfer_status", nlohmann::ordered_json::object(), "accept-ready"))
      << worker.log();
  const pid_t pid = worker.pid();

  // A limit below every descriptor but the standard three: every new descriptor fails, also
  // when one the daemon had open for a moment as the table was read is closed since.
  const auto fds = open_descriptors(pid);
  int lowest_free = 0;
  while (fds.contains(lowest_free) && lowest_free < 3) ++lowest_free;
  rlimit original{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
  rlimit lowered = original;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);
  struct Restore {
    pid_t pid;
    rlimit limit;
    ~Restore() { ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr); }
  } restore{pid, original};

  // Wait in the accept queue until the listener can take them: more than one, so that a
  // descriptor the daemon frees meanwhile lets at most a few through.
  std::vector<std::unique_ptr<RawClient>> queued;
  for (int i = 0; i < 4; ++i) queued.push_back(std::make_unique<RawClient>(o.files_port));
  quorvel::testing::ProcessOptions waiting_options;
  waiting_options.args = {"-sS", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "100", probe};
  waiting_options.timeout = 120s;
  auto waiting = quorvel::testing::ChildProcess::start("/usr/bin/curl", waiting_options);

  quorvel::testing::ProcessOptions strace_options;
  strace_options.args = {"-f", "-ttt", "-e", "trace=accept,accept4", "-p", std::to_string(pid)};
  strace_options.timeout = 120s;
  auto tracer = quorvel::testing::ChildProcess::start("/usr/bin/strace", strace_options);
  // Two seconds of failing accepts.
  AcceptTrace trace;
  const bool spanned = ts::wait_until(
      [&] {
        trace = read_accept_trace(tracer.err());
        return trace.emfile >= 2 && trace.last - trace.first >= 2.0;
      },
      90s);
  tracer.send_signal(SIGINT);
  const auto traced = tracer.wait(30s);
  ASSERT_TRUE(spanned) << traced.err.substr(0, 4000) << worker.log();
  trace = read_accept_trace(traced.err);
  const double rate = static_cast<double>(trace.emfile - 1) / (trace.last - trace.first);
  // Pausing gives about 20 a second per listener; a loop that spins gives thousands.
  EXPECT_LT(rate, 200.0) << trace.emfile << " failed accepts in " << (trace.last - trace.first) << " s";

  ::prlimit(pid, RLIMIT_NOFILE, &original, nullptr);
  const auto served = waiting.wait(110s);
  EXPECT_EQ(served.out, "204") << served.err;
  EXPECT_EQ(ts::curl({probe}).status, 204);
}

}  // namespace
}  // namespace quorvel::gateway
