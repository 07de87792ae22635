// The HTTP/2 side of the containerd client, on nghttp2. One lock guards the session and the
// calls; the socket's reader and writer run on the opening caller's lane (or a strand of its
// executor), and callers only take the lock and wait on their call's notifier.
#include "registry/grpc_wire.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <nghttp2/nghttp2.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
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

using local_socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

namespace {

// Socket errors come back as a value in the tuple instead of an exception, so the loops can record
// them under the lock and shut down in order.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// Large windows: containerd is held back by the socket when a chunk waits to be taken, not by
// window updates on every few frames.
constexpr std::int32_t kStreamWindow = 16 << 20;
// Twice the window of one stream, so a single stream that fills its 16 MiB still leaves room for
// others.
constexpr std::int32_t kConnectionWindow = 32 << 20;
constexpr std::size_t kReadBuffer = 256 << 10;
// Reading the socket pauses while this many of a content call's chunks wait to be taken.
constexpr std::size_t kChunksAhead = 1;

}  // namespace

// One call's state, shared by its consumer and the connection's loops and read or written under
// the connection's lock. nghttp2 reads the request through a raw pointer to this object, so it
// must not go away while its stream can still send.
struct GrpcCall {
  explicit GrpcCall(AnswerKind kind) : answer(kind) {}
  // Stays -1 until nghttp2 has assigned a stream, so cancel can tell that there is nothing to
  // reset.
  std::int32_t id = -1;
  std::string request;  // framed
  std::size_t request_sent = 0;

  GrpcAnswer answer;
  // The start of the silence that next_chunk measures. It is set again when the consumer takes the
  // last queued chunk, not when a chunk arrives.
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
  // Keeps the mutex and fd_ alive for the destructor, which uses both.
  std::shared_ptr<GrpcConnection> connection;
};

// Carries a channel's calls over one nghttp2 session. start and cancel only queue frames in
// session_ and signal want_write_; write_loop sends them. read_loop feeds received bytes to the
// session, whose callbacks fill the calls and list those to notify in woken_. Once broken_ is set
// it is never cleared: both loops end and new calls are refused.
class GrpcConnection : public std::enable_shared_from_this<GrpcConnection> {
 public:
  GrpcConnection() = default;
  // Both loops hold a reference to the connection, so this runs only after they have ended and the
  // session is no longer in use.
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

  // Public because the call handles and WireSocket lock it directly. The nghttp2 callbacks run
  // while it is held, so they must not lock it again, nor call members that do, such as cancel or
  // close.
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
  // Takes a shared reference, so the call outlives its removal from calls_ until it has been
  // notified. at() throws for an unknown id, so the call must still be listed.
  void wake_locked(GrpcCall& call) { woken_.push_back(calls_.at(call.id)); }
  bool hold_reading_locked() const;
  // Run after mu_ is released, so that a woken consumer does not run straight into the held lock.
  void wake_all(std::vector<std::shared_ptr<GrpcCall>>& woken) {
    for (auto& c : woken) c->arrived.notify_one();
    woken.clear();
  }

  asio::awaitable<void> read_loop(std::shared_ptr<WireSocket> wire);
  asio::awaitable<void> write_loop(std::shared_ptr<WireSocket> wire);

  friend struct WireSocket;
  int fd_ = -1;  // under mu_: the socket's descriptor while it is open
  nghttp2_session* session_ = nullptr;
  // An entry stays until its stream closes or the connection fails. This reference is what keeps
  // the request bytes valid for read_request when the consumer has already gone.
  std::map<std::int32_t, std::shared_ptr<GrpcCall>> calls_;
  std::vector<std::shared_ptr<GrpcCall>> woken_;  // under mu_: calls to notify after a step
  std::optional<std::string> broken_;
  bool settings_seen_ = false;
  base::Notify ready_;
  base::Notify want_write_;
  base::Notify resume_read_;
};

namespace {

// The result only points at the caller's text. With NGHTTP2_NV_FLAG_NONE nghttp2 copies name and
// value when the request is submitted, so the views must last until then and no longer; the casts
// only satisfy its non-const fields.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// Success means that the peer's SETTINGS frame has arrived, not just that the socket connected. A
// server that accepts and then stays silent therefore fails at the deadline with "(connecting)",
// while a refused or lost connection gives "(transient failure)".
asio::awaitable<std::expected<void, std::string>> GrpcConnection::open(std::string path, Clock::time_point deadline) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) co_return std::unexpected(std::string("channel not ready (idle)"));
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &GrpcConnection::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &GrpcConnection::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &GrpcConnection::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &GrpcConnection::on_stream_close);
  const int rv = nghttp2_session_client_new(&session_, callbacks, this);
  // The session has its own copy of the callback table, so this one can go whether or not the
  // session was created.
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) co_return std::unexpected(std::string("channel not ready (idle)"));
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
  };
  // Needs no lock, as the loops do not run yet. The settings and the window for stream 0, the
  // connection as a whole, wait in the session until the writer's first turn.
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
    // Published only once connected: a close before this point finds -1 and has no socket to shut
    // down.
    fd_ = wire->socket.native_handle();
  }
  asio::co_spawn(ex, read_loop(wire), asio::detached);
  // The writer takes over this function's reference, so from here the two loops are the only
  // owners, and the socket closes when both have ended.
  asio::co_spawn(ex, write_loop(std::move(wire)), asio::detached);
  // Without this first signal the writer would sleep on the queued preface and SETTINGS.
  want_write_.notify_one();
  // The state is tested before each wait and again after it, because ready_ is also signalled by
  // close, so a wake-up alone does not mean success.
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

// May be called repeatedly and from several places: the first failure reason is kept. broken_ is
// set before the loops are signalled and the socket is shut down, so whatever wakes them, they
// find the connection ended and do not record a second reason.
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
  // fd_ is read under the lock that ~WireSocket holds while closing, so shutdown cannot hit a
  // descriptor number that has been closed and given out again.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Runs when the second of the two loops lets go. Clearing fd_ and closing the socket under one
// lock leaves close() either a live descriptor or -1.
WireSocket::~WireSocket() {
  std::lock_guard lock(connection->mu_);
  connection->fd_ = -1;
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Ends the calls still open with the same reason, while those already closed keep their own
// failure. It only lists the calls in woken_; the code that holds the lock must swap that list out
// and notify after unlocking. Emptying calls_ may free request buffers, which is sound because the
// session is not stepped again once broken_ is set.
void GrpcConnection::fail_locked(const std::string& why) {
  broken_ = why;
  for (auto& [id, call] : calls_) {
    if (call->closed) continue;
    call->closed = true;
    call->failure = grpc_status_text(kGrpcUnavailable, why);
    woken_.push_back(call);
  }
  calls_.clear();
}

// All calls share one socket, so a single call with a waiting chunk pauses reading for the whole
// connection. That is why cancel empties the queue of the call it ends.
bool GrpcConnection::hold_reading_locked() const {
  for (const auto& [id, call] : calls_) {
    if (call->answer.chunks.size() >= kChunksAhead) return true;
  }
  return false;
}

// Only queues the request: the frames leave when the writer wakes. An error here means that no
// stream was opened, so there is nothing to cancel.
std::expected<std::shared_ptr<GrpcCall>, std::string> GrpcConnection::start(std::string_view method,
                                                                            std::string request, AnswerKind kind) {
  auto call = std::make_shared<GrpcCall>(kind);
  // The gRPC frame: not compressed, the length, the message.
  const auto n = static_cast<std::uint32_t>(request.size());
  call->request.reserve(request.size() + 5);
  call->request.push_back('\0');
  // Writes the length with the highest byte first: a request of 258 bytes starts with 00 00 00 01
  // 02 after the flag byte.
  for (int shift = 24; shift >= 0; shift -= 8) call->request.push_back(static_cast<char>((n >> shift) & 0xff));
  call->request += request;
  const std::string path(method);
  // HTTP/2 requires the names that begin with a colon to come before the others, and gRPC requires
  // "te: trailers", since the status arrives in the trailers.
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
    // Tested under the same lock that covers the submit and the insertion. Otherwise the
    // connection could fail in between, and a call added after calls_ was emptied would never be
    // woken.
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
    // From here on_data_chunk drops whatever the server still sends, and on_stream_close leaves
    // the failure set below as it is.
    call.closed = true;
    call.failure = grpc_status_text(kGrpcCancelled, "Cancelled");
    call.answer.chunks.clear();
    // The call stays known until its stream has closed: the request's bytes may still be
    // waiting to be sent.
    if (!broken_ && call.id >= 0) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.id, NGHTTP2_CANCEL);
  }
  want_write_.notify_one();
  // The chunks just dropped may have been the ones holding the reader back.
  resume_read_.notify_one();
}

// Called by nghttp2 inside nghttp2_session_mem_send, so under mu_. It hands out the framed request
// in pieces: with room for 16384 bytes, a request of 20005 goes out as 16384 and then 3621, and
// the second piece carries the EOF flag that ends the client's side of the stream.
ssize_t GrpcConnection::read_request(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                     std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* call = static_cast<GrpcCall*>(source->ptr);
  const std::size_t n = std::min(length, call->request.size() - call->request_sent);
  std::memcpy(buf, call->request.data() + call->request_sent, n);
  call->request_sent += n;
  if (call->request_sent == call->request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// HEADERS frames bring both the opening headers and the trailers, so grpc-status arrives here in
// either case. Fields for a stream no longer known are ignored with 0, because an error return
// would fail the whole session.
int GrpcConnection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                              std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                              void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* self = static_cast<GrpcConnection*>(user);
  GrpcCall* call = self->call_of(frame->hd.stream_id);
  if (call == nullptr) return 0;
  call->answer.header(std::string_view(reinterpret_cast<const char*>(name), namelen),
                      std::string_view(reinterpret_cast<const char*>(value), valuelen));
  return 0;
}

int GrpcConnection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<GrpcConnection*>(user);
  // An ACK only confirms this side's settings; the peer's own frame is the sign that it speaks
  // HTTP/2. Later SETTINGS frames change nothing here.
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && !self->settings_seen_) {
    self->settings_seen_ = true;
    self->ready_.notify_one();
  }
  return 0;
}

int GrpcConnection::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                  std::size_t len, void* user) {
  auto* self = static_cast<GrpcConnection*>(user);
  GrpcCall* call = self->call_of(id);
  // Data may still be on its way after a call was cancelled or found malformed, until the peer has
  // seen the reset.
  if (call == nullptr || call->closed) return 0;
  const std::size_t chunks_before = call->answer.chunks.size();
  auto failure = call->answer.data(data, len);
  // Wakes the consumer only when a chunk was completed. A unary call is not woken by its message
  // but by the close of its stream, as the status comes last.
  if (call->answer.chunks.size() != chunks_before) self->wake_locked(*call);
  if (failure) {
    // The consumer learns of the malformed answer at once, without waiting for the stream to
    // close. The entry stays in calls_ until then.
    call->closed = true;
    call->failure = std::move(failure);
    self->wake_locked(*call);
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  return 0;
}

// Decides a call's outcome from its status and the close code, unless the call was ended earlier,
// in which case that failure stands. It can run while receiving and, when a reset is sent, while
// sending, so both loops pass on woken_.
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
  call->failure = call->answer.closed(error_code);
  self->woken_.push_back(std::move(call));
  return 0;
}

// Alternates between waiting for room, reading the socket and stepping the session. Not reading is
// the backpressure: the kernel's buffer fills up and the server has to wait.
asio::awaitable<void> GrpcConnection::read_loop(std::shared_ptr<WireSocket> wire) {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buffer(kReadBuffer);
  std::vector<std::shared_ptr<GrpcCall>> woken;
  for (;;) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (broken_) co_return;
        // One read of up to 256 KiB can complete several chunks, so the queue may grow past
        // kChunksAhead; the limit only decides whether another read starts.
        if (!hold_reading_locked()) break;
      }
      co_await resume_read_.notified();
    }
    // Waits without the lock, so calls can be started and cancelled meanwhile. The connection may
    // also be closed during the wait, hence the new test of broken_ below.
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
        // Received frames can leave replies queued, such as a SETTINGS acknowledgement, a window
        // update or a reset, which the writer must be told about.
        write = nghttp2_session_want_write(session_) != 0;
      }
      woken.swap(woken_);
    }
    wake_all(woken);
    if (write) want_write_.notify_one();
    if (ec || broken()) {
      // Shuts the socket down as well, so a writer blocked in the middle of a write ends too.
      close();
      co_return;
    }
  }
}

// Sleeps until signalled, then sends until the session has nothing left. The inner loop asks the
// session again after each write, so frames queued during that write go out without depending on
// another signal.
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
        // nghttp2 hands out its output piece by piece, and each piece is valid only until the next
        // call. They are copied into one buffer, so the socket is written once for all of them and
        // without holding the lock.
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
          // When close() has shut the socket down under a running write, the reason already
          // recorded is kept.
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

// Keeps the larger of the two buffers. The answer hands the spare to its decoder when the next
// message begins, so a steady stream can fill the same storage again instead of allocating for
// each chunk.
void GrpcCallHandle::reuse(std::string&& chunk) {
  std::lock_guard lock(connection_->mu_);
  if (chunk.capacity() > call_->answer.spare.capacity()) call_->answer.spare = std::move(chunk);
}

GrpcCallHandle::GrpcCallHandle(std::shared_ptr<GrpcConnection> connection, std::shared_ptr<GrpcCall> call)
    : connection_(std::move(connection)), call_(std::move(call)) {}
// The move leaves the source with null pointers, which cancel tests, so destroying the source does
// not end the moved call.
GrpcCallHandle::GrpcCallHandle(GrpcCallHandle&&) noexcept = default;
GrpcCallHandle& GrpcCallHandle::operator=(GrpcCallHandle&& other) noexcept {
  if (this != &other) {
    // Ends the call being replaced; once its pointers are overwritten, nothing here could reset
    // its stream.
    cancel();
    connection_ = std::move(other.connection_);
    call_ = std::move(other.call_);
    over_ = other.over_;
  }
  return *this;
}
GrpcCallHandle::~GrpcCallHandle() { cancel(); }

void GrpcCallHandle::cancel() {
  // over_ is set when the consumer has been given the end or an error, after which there is
  // nothing left to cancel.
  if (connection_ && call_ && !over_) connection_->cancel(*call_);
}

// Waits for the close of the stream, not for the message, because success is known only from the
// status. The deadline is a fixed point in time, so repeated wake-ups do not extend it.
asio::awaitable<std::expected<std::string, std::string>> GrpcCallHandle::answer(Clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lock(connection_->mu_);
      if (call_->closed) {
        over_ = true;
        if (call_->failure) co_return std::unexpected(*call_->failure);
        co_return call_->answer.first.value_or(std::string());
      }
    }
    if (!co_await base::with_deadline(deadline, call_->arrived.notified())) {
      {
        std::lock_guard lock(connection_->mu_);
        // The answer that came in just as the deadline passed is taken on the next turn.
        if (call_->closed) continue;
      }
      // Must stay outside the block above: cancel locks the same mutex, which is not recursive.
      connection_->cancel(*call_);
      over_ = true;
      co_return std::unexpected(grpc_status_text(kGrpcDeadlineExceeded, "Deadline Exceeded"));
    }
  }
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> GrpcCallHandle::next_chunk(
    Clock::duration inactivity) {
  // An error is reported once; calls after it, or after the end, yield the end.
  if (over_) co_return std::optional<std::string>{};
  for (;;) {
    Clock::time_point until;
    {
      std::unique_lock lock(connection_->mu_);
      // Queued chunks go before the end or a failure, so whatever was decoded before a stream
      // broke is still delivered.
      if (!call_->answer.chunks.empty()) {
        std::string chunk = std::move(call_->answer.chunks.front());
        call_->answer.chunks.pop_front();
        // Restarts the silence only when the queue runs empty; while chunks are waiting, the
        // consumer is the slow side.
        if (call_->answer.chunks.empty()) call_->waiting_since = Clock::now();
        // Released before the reader is signalled, as its first step is to take this lock.
        lock.unlock();
        connection_->taken();
        co_return std::optional<std::string>(std::move(chunk));
      }
      if (call_->closed) {
        over_ = true;
        if (call_->failure) co_return std::unexpected(*call_->failure);
        co_return std::optional<std::string>{};
      }
      // Measured from when the queue ran empty, not from this call: with 30 s allowed and 10 s
      // spent on the last chunk, 20 s remain.
      until = call_->waiting_since + inactivity;
    }
    if (!co_await base::with_deadline(until, call_->arrived.notified())) {
      {
        std::lock_guard lock(connection_->mu_);
        // A chunk or the end that came just then is taken on the next turn.
        if (!call_->answer.chunks.empty() || call_->closed || Clock::now() < until) continue;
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
  // A failed open has already shut down whatever it started, so dropping the connection is enough
  // here.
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
  // From here the handle owns the call: dropping it unfinished resets the stream, and its
  // connection reference keeps the lock and session alive until then.
  return GrpcCallHandle(std::move(connection), std::move(*call));
}

}  // namespace quorvel::registry::wire
