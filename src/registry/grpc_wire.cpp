// The HTTP/2 side of the containerd client, on nghttp2. One lock guards the session and the
// calls; the socket's reader and writer run on the opening caller's lane (or a strand of its
// executor), and callers only take the lock and wait on their call's notifier.
#include "registry/grpc_wire.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <nghttp2/nghttp2.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async_sync.hpp"
#include "base/async_time.hpp"
#include "base/lanes.hpp"
#include "registry/containerd_client.hpp"

namespace quorvel::registry::wire {

namespace asio = boost::asio;
using local_socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Large windows: containerd is held back by the socket when a chunk waits to be taken, not by
// window updates on every few frames.
constexpr std::int32_t kStreamWindow = 16 << 20;
constexpr std::int32_t kConnectionWindow = 32 << 20;
constexpr std::size_t kReadBuffer = 256 << 10;
// Reading the socket pauses while this many of a content call's chunks wait to be taken.
constexpr std::size_t kChunksAhead = 1;

// gRPC status codes this client gives itself.
constexpr int kCancelled = 1;
constexpr int kDeadlineExceeded = 4;
constexpr int kInternal = 13;
constexpr int kUnavailable = 14;

// grpc-message is percent-encoded.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Decodes ReadContentResponse messages as their bytes arrive: `data` (field 2) is copied
// straight into the chunk; `offset` and any other field are skipped.
class ContentDecoder {
 public:
  void start(std::uint64_t length) {
    left_ = length;
    state_ = State::tag;
    varint_ = 0;
    shift_ = 0;
    chunk_.clear();
  }
  // Consumes up to the message's end; false on a malformed message.
  bool feed(const std::uint8_t*& data, std::size_t& len) {
    while (len > 0 && left_ > 0) {
      if (state_ == State::bytes || state_ == State::skip) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({len, left_, field_left_}));
        if (state_ == State::bytes) chunk_.append(reinterpret_cast<const char*>(data), n);
        data += n;
        len -= n;
        left_ -= n;
        field_left_ -= n;
        if (field_left_ == 0) state_ = State::tag;
        continue;
      }
      const std::uint8_t b = *data++;
      --len;
      --left_;
      if (shift_ >= 64) return false;
      varint_ |= static_cast<std::uint64_t>(b & 0x7f) << shift_;
      shift_ += 7;
      if (b & 0x80) continue;
      const std::uint64_t value = varint_;
      varint_ = 0;
      shift_ = 0;
      if (state_ == State::tag) {
        field_ = value >> 3;
        switch (value & 7) {
          case 0: state_ = State::varint; break;
          case 1: begin_skip(8); break;
          case 2: state_ = State::length; break;
          case 5: begin_skip(4); break;
          default: return false;
        }
      } else if (state_ == State::varint) {
        state_ = State::tag;
      } else {  // length
        if (value > left_) return false;
        if (field_ == 2) {
          // The last `data` of a message is the one that counts.
          chunk_.clear();
          chunk_.reserve(static_cast<std::size_t>(value));
        }
        begin_skip(value);
        if (field_ == 2) state_ = value == 0 ? State::tag : State::bytes;
      }
    }
    return true;
  }
  // Storage to fill with the next message's data.
  void adopt(std::string&& storage) {
    if (storage.capacity() > chunk_.capacity()) chunk_ = std::move(storage);
    chunk_.clear();
  }
  // Whether the message is whole and ended cleanly.
  bool done() const { return left_ == 0; }
  bool ended_cleanly() const { return state_ == State::tag && shift_ == 0; }
  std::string take() { return std::move(chunk_); }

 private:
  enum class State { tag, varint, length, bytes, skip };
  void begin_skip(std::uint64_t n) {
    field_left_ = n;
    state_ = n == 0 ? State::tag : State::skip;
  }
  State state_ = State::tag;
  std::uint64_t left_ = 0;
  std::uint64_t field_ = 0;
  std::uint64_t field_left_ = 0;
  std::uint64_t varint_ = 0;
  unsigned shift_ = 0;
  std::string chunk_;
};

}  // namespace

std::string grpc_status_text(int code, std::string_view message) {
  return fmt::format("status: {}, message: \"{}\"", code, message);
}

struct GrpcCall {
  AnswerKind kind = AnswerKind::whole;
  std::int32_t id = -1;
  std::string request;  // framed
  std::size_t request_sent = 0;

  // The answer, as it arrives.
  std::string http_status;
  std::optional<int> grpc_status;
  std::string grpc_message;
  std::array<std::uint8_t, 5> prefix{};
  std::size_t prefix_have = 0;
  std::uint64_t message_left = 0;
  bool in_message = false;
  std::string message;                // whole: the message being read
  std::optional<std::string> first;   // whole: the first message read
  ContentDecoder decoder;             // content
  std::deque<std::string> chunks;     // content: decoded, not yet taken
  std::string spare;                  // content: a chunk written out, to be filled again
  Clock::time_point waiting_since = Clock::now();

  bool closed = false;
  std::optional<std::string> failure;  // set when closed unsuccessfully
  base::Notify arrived;
};

// The socket, owned by the connection's reader and writer only: it goes with them, on the
// executor they run on, also when that executor's runtime stops while a channel is still
// held (at exit, in a test). Others end the connection through its descriptor.
struct WireSocket {
  WireSocket(const asio::any_io_executor& ex, std::shared_ptr<GrpcConnection> owner)
      : socket(ex), connection(std::move(owner)) {}
  ~WireSocket();
  local_socket socket;
  std::shared_ptr<GrpcConnection> connection;
};

class GrpcConnection : public std::enable_shared_from_this<GrpcConnection> {
 public:
  GrpcConnection() = default;
  ~GrpcConnection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<std::expected<void, std::string>> open(std::string path, Clock::time_point deadline);
  std::optional<std::string> broken() {
    std::lock_guard lock(mu_);
    return broken_;
  }
  void close();
  std::expected<std::shared_ptr<GrpcCall>, std::string> start(std::string_view method, std::string request,
                                                              AnswerKind kind);
  // Under no lock: ends a call the consumer gives up.
  void cancel(GrpcCall& call);
  // A chunk was taken: reading may go on.
  void taken() { resume_read_.notify_one(); }

  std::mutex mu_;

 private:
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                           void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user);
  static ssize_t read_request(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void*);

  GrpcCall* call_of(std::int32_t id) {
    auto it = calls_.find(id);
    return it == calls_.end() ? nullptr : it->second.get();
  }
  // Under mu_.
  void fail_locked(const std::string& why);
  void wake_locked(GrpcCall& call) { woken_.push_back(calls_.at(call.id)); }
  bool hold_reading_locked() const;
  void wake_all(std::vector<std::shared_ptr<GrpcCall>>& woken) {
    for (auto& c : woken) c->arrived.notify_one();
    woken.clear();
  }
  bool data_for(GrpcCall& call, const std::uint8_t* data, std::size_t len);

  asio::awaitable<void> read_loop(std::shared_ptr<WireSocket> wire);
  asio::awaitable<void> write_loop(std::shared_ptr<WireSocket> wire);

  friend struct WireSocket;
  int fd_ = -1;  // under mu_: the socket's descriptor while it is open
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<GrpcCall>> calls_;
  std::vector<std::shared_ptr<GrpcCall>> woken_;  // under mu_: calls to notify after a step
  std::optional<std::string> broken_;
  bool settings_seen_ = false;
  base::Notify ready_;
  base::Notify want_write_;
  base::Notify resume_read_;
};

namespace {

nghttp2_nv header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> GrpcConnection::open(std::string path, Clock::time_point deadline) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) co_return std::unexpected(std::string("channel not ready (idle)"));
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &GrpcConnection::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &GrpcConnection::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &GrpcConnection::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &GrpcConnection::on_stream_close);
  const int rv = nghttp2_session_client_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) co_return std::unexpected(std::string("channel not ready (idle)"));
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);

  // The connection's reads and writes complete where the caller runs (a gateway
  // connection's lane: its chunks are written out by the same thread), never overlapping.
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  const asio::any_io_executor ex = base::is_lane(caller) ? caller : asio::any_io_executor(asio::make_strand(caller));
  auto self = shared_from_this();
  // A path too long for a Unix socket address cannot be connected to.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    close();
    co_return std::unexpected(std::string("channel not ready (transient failure)"));
  }
  auto wire = std::make_shared<WireSocket>(ex, self);
  // Nothing else uses the socket yet; a Unix connect is refused or taken at once.
  auto [ec] = co_await wire->socket.async_connect(asio::local::stream_protocol::endpoint(path), kAsTuple);
  if (ec) {
    close();
    // As a channel that never became ready is shown.
    co_return std::unexpected(std::string("channel not ready (transient failure)"));
  }
  {
    std::lock_guard lock(mu_);
    fd_ = wire->socket.native_handle();
  }
  asio::co_spawn(ex, read_loop(wire), asio::detached);
  asio::co_spawn(ex, write_loop(std::move(wire)), asio::detached);
  want_write_.notify_one();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (settings_seen_) co_return std::expected<void, std::string>{};
      if (broken_) break;
    }
    if (!co_await base::with_deadline(deadline, ready_.notified())) {
      close();
      co_return std::unexpected(std::string("channel not ready (connecting)"));
    }
  }
  close();
  co_return std::unexpected(std::string("channel not ready (transient failure)"));
}

void GrpcConnection::close() {
  std::vector<std::shared_ptr<GrpcCall>> woken;
  {
    std::lock_guard lock(mu_);
    if (!broken_) fail_locked("channel closed");
    woken.swap(woken_);
  }
  wake_all(woken);
  want_write_.notify_one();
  resume_read_.notify_one();
  ready_.notify_one();
  // Wakes the reader (and a blocked writer) with the end of the stream; they close the socket.
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

WireSocket::~WireSocket() {
  std::lock_guard lock(connection->mu_);
  connection->fd_ = -1;
  boost::system::error_code ignored;
  socket.close(ignored);
}

void GrpcConnection::fail_locked(const std::string& why) {
  broken_ = why;
  for (auto& [id, call] : calls_) {
    if (call->closed) continue;
    call->closed = true;
    call->failure = grpc_status_text(kUnavailable, why);
    woken_.push_back(call);
  }
  calls_.clear();
}

bool GrpcConnection::hold_reading_locked() const {
  for (const auto& [id, call] : calls_) {
    if (call->chunks.size() >= kChunksAhead) return true;
  }
  return false;
}

std::expected<std::shared_ptr<GrpcCall>, std::string> GrpcConnection::start(std::string_view method,
                                                                            std::string request, AnswerKind kind) {
  auto call = std::make_shared<GrpcCall>();
  call->kind = kind;
  // The gRPC frame: not compressed, the length, the message.
  const auto n = static_cast<std::uint32_t>(request.size());
  call->request.reserve(request.size() + 5);
  call->request.push_back('\0');
  for (int shift = 24; shift >= 0; shift -= 8) call->request.push_back(static_cast<char>((n >> shift) & 0xff));
  call->request += request;
  const std::string path(method);
  const nghttp2_nv headers[] = {
      header(":method", "POST"),
      header(":scheme", "http"),
      header(":path", path),
      header(":authority", "localhost"),
      header("content-type", "application/grpc"),
      header("te", "trailers"),
      header("containerd-namespace", kContainerdNamespace),
  };
  nghttp2_data_provider provider{};
  provider.source.ptr = call.get();
  provider.read_callback = &GrpcConnection::read_request;
  {
    std::lock_guard lock(mu_);
    if (broken_) return std::unexpected(*broken_);
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &provider, call.get());
    if (id < 0) return std::unexpected(std::string(nghttp2_strerror(id)));
    call->id = id;
    calls_.emplace(id, call);
  }
  want_write_.notify_one();
  return call;
}

void GrpcConnection::cancel(GrpcCall& call) {
  {
    std::lock_guard lock(mu_);
    if (call.closed) return;
    call.closed = true;
    call.failure = grpc_status_text(kCancelled, "Cancelled");
    call.chunks.clear();
    // The call stays known until its stream has closed: the request's bytes may still be
    // waiting to be sent.
    if (!broken_ && call.id >= 0) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.id, NGHTTP2_CANCEL);
  }
  want_write_.notify_one();
  resume_read_.notify_one();
}

ssize_t GrpcConnection::read_request(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                     std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* call = static_cast<GrpcCall*>(source->ptr);
  const std::size_t n = std::min(length, call->request.size() - call->request_sent);
  std::memcpy(buf, call->request.data() + call->request_sent, n);
  call->request_sent += n;
  if (call->request_sent == call->request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int GrpcConnection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                              std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                              void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* self = static_cast<GrpcConnection*>(user);
  GrpcCall* call = self->call_of(frame->hd.stream_id);
  if (call == nullptr) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    call->http_status = std::string(v);
  } else if (n == "grpc-status") {
    int code = 0;
    bool ok = !v.empty();
    for (const char c : v) {
      if (c < '0' || c > '9') ok = false;
      else code = code * 10 + (c - '0');
    }
    call->grpc_status = ok ? code : 2;
  } else if (n == "grpc-message") {
    call->grpc_message = percent_decoded(v);
  }
  return 0;
}

int GrpcConnection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<GrpcConnection*>(user);
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && !self->settings_seen_) {
    self->settings_seen_ = true;
    self->ready_.notify_one();
  }
  return 0;
}

bool GrpcConnection::data_for(GrpcCall& call, const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    if (!call.in_message) {
      const std::size_t n = std::min(len, 5 - call.prefix_have);
      std::memcpy(call.prefix.data() + call.prefix_have, data, n);
      call.prefix_have += n;
      data += n;
      len -= n;
      if (call.prefix_have < 5) return true;
      call.prefix_have = 0;
      if (call.prefix[0] != 0) return false;  // compressed: never asked for
      call.message_left = (std::uint64_t{call.prefix[1]} << 24) | (std::uint64_t{call.prefix[2]} << 16) |
                          (std::uint64_t{call.prefix[3]} << 8) | std::uint64_t{call.prefix[4]};
      call.in_message = true;
      if (call.kind == AnswerKind::content) {
        call.decoder.adopt(std::move(call.spare));
        call.decoder.start(call.message_left);
      }
      if (call.kind == AnswerKind::whole && !call.first) call.message.reserve(static_cast<std::size_t>(call.message_left));
    } else {
      std::size_t used = 0;
      if (call.kind == AnswerKind::content) {
        const std::size_t before = len;
        if (!call.decoder.feed(data, len)) return false;
        used = before - len;
      } else {
        used = static_cast<std::size_t>(std::min<std::uint64_t>(len, call.message_left));
        if (call.kind == AnswerKind::whole && !call.first) call.message.append(reinterpret_cast<const char*>(data), used);
        data += used;
        len -= used;
      }
      call.message_left -= used;
    }
    if (call.in_message && call.message_left == 0) {
      call.in_message = false;
      if (call.kind == AnswerKind::content) {
        if (!call.decoder.ended_cleanly()) return false;
        call.chunks.push_back(call.decoder.take());
        wake_locked(call);
      } else if (call.kind == AnswerKind::whole && !call.first) {
        call.first = std::move(call.message);
      }
    }
  }
  return true;
}

int GrpcConnection::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                  std::size_t len, void* user) {
  auto* self = static_cast<GrpcConnection*>(user);
  GrpcCall* call = self->call_of(id);
  if (call == nullptr || call->closed) return 0;
  if (!self->data_for(*call, data, len)) {
    call->closed = true;
    call->failure = grpc_status_text(kInternal, "malformed answer");
    self->wake_locked(*call);
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  return 0;
}

int GrpcConnection::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user) {
  auto* self = static_cast<GrpcConnection*>(user);
  auto it = self->calls_.find(id);
  if (it == self->calls_.end()) return 0;
  std::shared_ptr<GrpcCall> call = std::move(it->second);
  self->calls_.erase(it);
  if (call->closed) {
    self->woken_.push_back(std::move(call));
    return 0;
  }
  call->closed = true;
  if (call->grpc_status) {
    if (*call->grpc_status != 0) call->failure = grpc_status_text(*call->grpc_status, call->grpc_message);
  } else if (error_code == NGHTTP2_CANCEL) {
    call->failure = grpc_status_text(kCancelled, "Cancelled");
  } else if (error_code == NGHTTP2_REFUSED_STREAM) {
    call->failure = grpc_status_text(kUnavailable, "Stream refused");
  } else if (error_code != NGHTTP2_NO_ERROR) {
    call->failure = grpc_status_text(kInternal, fmt::format("Stream reset ({})", nghttp2_http2_strerror(error_code)));
  } else {
    call->failure = grpc_status_text(kInternal, call->http_status == "200" ? "No grpc-status in the answer"
                                                                             : "HTTP status " + call->http_status);
  }
  if (!call->failure && call->in_message) call->failure = grpc_status_text(kInternal, "answer ended inside a message");
  self->woken_.push_back(std::move(call));
  return 0;
}

asio::awaitable<void> GrpcConnection::read_loop(std::shared_ptr<WireSocket> wire) {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buffer(kReadBuffer);
  std::vector<std::shared_ptr<GrpcCall>> woken;
  for (;;) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (broken_) co_return;
        if (!hold_reading_locked()) break;
      }
      co_await resume_read_.notified();
    }
    auto [ec, n] = co_await wire->socket.async_read_some(asio::buffer(buffer), kAsTuple);
    bool write = false;
    {
      std::lock_guard lock(mu_);
      if (broken_) {
        woken.swap(woken_);
      } else if (ec) {
        fail_locked(ec == asio::error::eof ? std::string("Socket closed") : ec.message());
      } else if (const ssize_t rv = nghttp2_session_mem_recv(session_, buffer.data(), n); rv < 0) {
        fail_locked(nghttp2_strerror(static_cast<int>(rv)));
      } else {
        write = nghttp2_session_want_write(session_) != 0;
      }
      woken.swap(woken_);
    }
    wake_all(woken);
    if (write) want_write_.notify_one();
    if (ec || broken()) {
      close();
      co_return;
    }
  }
}

asio::awaitable<void> GrpcConnection::write_loop(std::shared_ptr<WireSocket> wire) {
  auto self = shared_from_this();
  std::string out;
  std::vector<std::shared_ptr<GrpcCall>> woken;
  for (;;) {
    co_await want_write_.notified();
    for (;;) {
      out.clear();
      ssize_t n = 0;
      {
        std::lock_guard lock(mu_);
        if (broken_) co_return;
        const std::uint8_t* data = nullptr;
        while ((n = nghttp2_session_mem_send(session_, &data)) > 0) out.append(reinterpret_cast<const char*>(data), n);
        if (n < 0) fail_locked(nghttp2_strerror(static_cast<int>(n)));
        woken.swap(woken_);
      }
      wake_all(woken);
      if (n < 0) {
        close();
        co_return;
      }
      if (out.empty()) break;
      auto [ec, written] = co_await asio::async_write(wire->socket, asio::buffer(out), kAsTuple);
      if (ec) {
        {
          std::lock_guard lock(mu_);
          if (!broken_) fail_locked(ec.message());
          woken.swap(woken_);
        }
        wake_all(woken);
        close();
        co_return;
      }
    }
  }
}

void GrpcCallHandle::reuse(std::string&& chunk) {
  std::lock_guard lock(connection_->mu_);
  if (chunk.capacity() > call_->spare.capacity()) call_->spare = std::move(chunk);
}

GrpcCallHandle::GrpcCallHandle(std::shared_ptr<GrpcConnection> connection, std::shared_ptr<GrpcCall> call)
    : connection_(std::move(connection)), call_(std::move(call)) {}
GrpcCallHandle::GrpcCallHandle(GrpcCallHandle&&) noexcept = default;
GrpcCallHandle& GrpcCallHandle::operator=(GrpcCallHandle&& other) noexcept {
  if (this != &other) {
    cancel();
    connection_ = std::move(other.connection_);
    call_ = std::move(other.call_);
    over_ = other.over_;
  }
  return *this;
}
GrpcCallHandle::~GrpcCallHandle() { cancel(); }

void GrpcCallHandle::cancel() {
  if (connection_ && call_ && !over_) connection_->cancel(*call_);
}

asio::awaitable<std::expected<std::string, std::string>> GrpcCallHandle::answer(Clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lock(connection_->mu_);
      if (call_->closed) {
        over_ = true;
        if (call_->failure) co_return std::unexpected(*call_->failure);
        co_return call_->first.value_or(std::string());
      }
    }
    if (!co_await base::with_deadline(deadline, call_->arrived.notified())) {
      {
        std::lock_guard lock(connection_->mu_);
        // The answer that came in just as the deadline passed is taken on the next turn.
        if (call_->closed) continue;
      }
      connection_->cancel(*call_);
      over_ = true;
      co_return std::unexpected(grpc_status_text(kDeadlineExceeded, "Deadline Exceeded"));
    }
  }
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> GrpcCallHandle::next_chunk(
    Clock::duration inactivity) {
  if (over_) co_return std::optional<std::string>{};
  for (;;) {
    Clock::time_point until;
    {
      std::unique_lock lock(connection_->mu_);
      if (!call_->chunks.empty()) {
        std::string chunk = std::move(call_->chunks.front());
        call_->chunks.pop_front();
        if (call_->chunks.empty()) call_->waiting_since = Clock::now();
        lock.unlock();
        connection_->taken();
        co_return std::optional<std::string>(std::move(chunk));
      }
      if (call_->closed) {
        over_ = true;
        if (call_->failure) co_return std::unexpected(*call_->failure);
        co_return std::optional<std::string>{};
      }
      until = call_->waiting_since + inactivity;
    }
    if (!co_await base::with_deadline(until, call_->arrived.notified())) {
      {
        std::lock_guard lock(connection_->mu_);
        // A chunk or the end that came just then is taken on the next turn.
        if (!call_->chunks.empty() || call_->closed || Clock::now() < until) continue;
      }
      connection_->cancel(*call_);
      over_ = true;
      co_return std::unexpected(fmt::format("no data from containerd for {} s",
                                            std::chrono::duration_cast<std::chrono::seconds>(inactivity).count()));
    }
  }
}

asio::awaitable<std::expected<std::shared_ptr<GrpcConnection>, std::string>> open_grpc_connection(
    const std::string& path, Clock::time_point deadline) {
  auto connection = std::make_shared<GrpcConnection>();
  auto opened = co_await connection->open(path, deadline);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return connection;
}

std::optional<std::string> grpc_connection_broken(GrpcConnection& connection) { return connection.broken(); }

void close_grpc_connection(GrpcConnection& connection) { connection.close(); }

std::expected<GrpcCallHandle, std::string> start_grpc_call(std::shared_ptr<GrpcConnection> connection,
                                                           std::string_view method, std::string request,
                                                           AnswerKind kind) {
  auto call = connection->start(method, std::move(request), kind);
  if (!call) return std::unexpected(std::move(call.error()));
  return GrpcCallHandle(std::move(connection), std::move(*call));
}

}  // namespace quorvel::registry::wire
