// Health endpoint: the process-wide HealthState, its bodies, and the plain-TCP listener
// that answers each connection once with a fixed HTTP/1.1 response and closes it.
#include "core/health.hpp"

#include <array>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace quorvel::core {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Reports the worker's condition over plain TCP. The setters change one shared HealthState, and
// `body` turns it into JSON at the moment a connection is answered. `serve_health` moves the work
// onto a strand, where an outer loop binds the port and an inner loop accepts, starting a detached
// task for each connection within the cap. During a handover the inner loop closes its acceptor,
// waits until the handover is idle and goes back to the outer loop to bind again. Connection tasks
// share only the HealthState and the counter of active connections with the loop.
constexpr std::string_view kHealthLog = "gpu_quorvel_worker::health";
constexpr int kListenBacklog = 128;
constexpr std::chrono::seconds kHandoverBindRetry{1};
constexpr std::size_t kRequestReadSize = 1024;

// Errors arrive as values in the result tuple instead of as exceptions, so a reset connection or a
// cancelled timer doesn't unwind the coroutine that waits on it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// ---- state ----

void HealthState::set_awaiting_enrollment(bool awaiting) {
  // The mode and the count are separate relaxed atomics and the report sits behind the lock, so a
  // probe that runs between these steps can see a mix of old and new values. Each value is whole
  // in itself, and the next probe reads the settled state.
  if (awaiting) {
    mode_.store(HealthMode::AwaitingEnrollment, std::memory_order_relaxed);
    clear_protocol_mismatch();
  } else {
    mode_.store(HealthMode::Worker, std::memory_order_relaxed);
    count_.store(0, std::memory_order_relaxed);
  }
}

void HealthState::set_explicit_token_required() {
  mode_.store(HealthMode::ExplicitTokenRequired, std::memory_order_relaxed);
  count_.store(0, std::memory_order_relaxed);
  clear_protocol_mismatch();
}

void HealthState::set_controller_count(std::uint64_t count) {
  count_.store(count, std::memory_order_relaxed);
}

void HealthState::set_protocol_mismatch(std::string expected, std::string received) {
  std::lock_guard guard(lock_);
  report_ = ProtocolMismatchReport{std::move(expected), std::move(received)};
}

void HealthState::clear_protocol_mismatch() {
  std::lock_guard guard(lock_);
  report_.reset();
}

std::optional<ProtocolMismatchReport> HealthState::protocol_mismatch() const {
  std::lock_guard guard(lock_);
  return report_;
}

// A mismatch report outranks the mode: while one is set, the answer is "degraded" whatever the
// mode says. The mode is read before the lock is taken, since the lock guards only the report;
// calling `protocol_mismatch` from here would lock the same non-recursive mutex twice.
std::string HealthState::body() const {
  const HealthMode mode = this->mode();
  std::lock_guard guard(lock_);
  if (report_) {
    nlohmann::ordered_json doc;
    doc["status"] = "degraded";
    doc["mode"] = "protocol_mismatch";
    doc["expected_revision"] = report_->expected_revision;
    doc["received_revision"] = report_->received_revision;
    // The revisions are arbitrary strings, and a plain `dump` throws on invalid UTF-8. The replace
    // handler substitutes the bad bytes, so the probe still gets a body. An indent of -1 keeps it
    // on one line.
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  switch (mode) {
    case HealthMode::AwaitingEnrollment: {
      const std::uint64_t count = controller_count();
      // With 0 or 1 controllers there is nothing ambiguous and the short body is enough. A count
      // of 3 adds the detail "ambiguous_controllers" and "controller_count":3.
      if (count < 2) return R"({"status":"healthy","mode":"awaiting_enrollment"})";
      return fmt::format(
          R"({{"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":{}}})",
          count);
    }
    // Probes see the same "awaiting_enrollment" mode as above; only the detail tells the two
    // apart.
    case HealthMode::ExplicitTokenRequired:
      return R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})";
    case HealthMode::Worker:
      break;
  }
  return R"({"status":"healthy","mode":"worker"})";
}

HealthState& health_state() {
  static HealthState state;
  return state;
}

void set_health_awaiting_enrollment(bool awaiting) { health_state().set_awaiting_enrollment(awaiting); }
void set_health_explicit_token_required() { health_state().set_explicit_token_required(); }
void set_health_controller_count(std::uint64_t count) { health_state().set_controller_count(count); }
void set_protocol_mismatch(std::string expected, std::string received) {
  health_state().set_protocol_mismatch(std::move(expected), std::move(received));
}
void clear_protocol_mismatch() { health_state().clear_protocol_mismatch(); }

// Content-Length is the body's size in bytes, not characters. The plain worker body, for example,
// gives 36. The status is 200 even for a degraded body, so a probe has to read the JSON to notice
// a mismatch.
std::string health_response(std::string_view body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

// From 50 ms the waits run 100, 200, 400, 800, 1600 and 3200, then 5000, because 6400 is cut to
// the cap.
std::chrono::milliseconds next_health_backoff(std::chrono::milliseconds current) {
  return std::min(current * 2, kHealthBackoffCap);
}

// ---- listener ----

namespace {

// Releases one slot of the connection cap when the connection task ends.
class ConnectionSlot {
 public:
  // Takes over a count that the accept loop has already added and doesn't add one itself. The
  // counter is shared by pointer because detached connection tasks may outlive the loop that
  // created it.
  explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> active) : active_(std::move(active)) {}
  ~ConnectionSlot() { active_->fetch_sub(1, std::memory_order_acq_rel); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<std::atomic<std::size_t>> active_;
};

asio::awaitable<void> answer_health_request(tcp::socket connection, const HealthState& state,
                                            std::chrono::milliseconds read_timeout,
                                            std::shared_ptr<std::atomic<std::size_t>> active) {
  // Taken first, so the count is given back however the coroutine ends, including by an exception.
  ConnectionSlot slot(std::move(active));
  // One read, whatever it returns; the request itself plays no part in the answer.
  std::array<char, kRequestReadSize> buffer;
  asio::steady_timer timer(connection.get_executor());
  timer.expires_after(read_timeout);
  // Whichever finishes first cancels the other. As errors come back as values, a failed read ends
  // the wait just like a successful one, and a silent client is answered once `read_timeout` has
  // passed.
  co_await (connection.async_read_some(asio::buffer(buffer), kTuple) || timer.async_wait(kTuple));

  // Built after the wait, so the client gets the state as it is now and not as it was on
  // connecting. The string must stay alive until the write below completes, because the buffer
  // only points at it.
  const std::string response = health_response(state.body());
  auto [write_error, written] = co_await asio::async_write(connection, asio::buffer(response), kTuple);
  (void)written;
  boost::system::error_code ignored;
  // Ends the sending side after a complete response, so the client sees the end of the stream.
  // After a failed write there is nothing left to finish and the socket is just closed.
  if (!write_error) connection.shutdown(tcp::socket::shutdown_send, ignored);
  connection.close(ignored);
}

struct BindFailure {
  std::string error;
};

// Tries the resolved addresses in order and returns the first acceptor that listens. `bind` is
// held by reference across suspensions, so the caller must keep the string alive until this
// completes.
asio::awaitable<std::variant<tcp::acceptor, BindFailure>> bind_listener(const std::string& bind,
                                                                       std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, results] = co_await resolver.async_resolve(
      bind, std::to_string(port), tcp::resolver::numeric_service, kTuple);
  if (resolve_error) co_return BindFailure{resolve_error.message()};

  std::string last_error = "could not resolve to any address";
  for (const auto& entry : results) {
    // A fresh acceptor for each address: one that failed half way closes its socket when it goes
    // out of scope. Each step below runs only if `ec` is still clear, so `last_error` holds the
    // first error of the latest attempt.
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    const tcp::endpoint endpoint = entry.endpoint();
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(kListenBacklog, ec);
    if (!ec) co_return std::move(acceptor);
    last_error = ec.message();
  }
  co_return BindFailure{std::move(last_error)};
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(kTuple);
}

// The listening loop; runs on a strand of its own (see serve_health), while each connection
// gets a strand over `connections`.
asio::awaitable<void> serve_on_strand(std::string bind, std::uint16_t port, HealthEndpointOptions options,
                                      asio::any_io_executor connections) {
  auto executor = co_await asio::this_coro::executor;
  // The state is used by reference in detached tasks, so one passed in through the options must
  // outlive every connection, not just this loop.
  const HealthState& state = options.state != nullptr ? *options.state : health_state();
  HealthHandover* handover = options.handover.get();
  const bool replacement = handover != nullptr && handover->is_replacement();
  bool yielded = false;
  auto active = std::make_shared<std::atomic<std::size_t>>(0);

  for (;;) {
    auto bound = co_await bind_listener(bind, port);
    if (auto* failure = std::get_if<BindFailure>(&bound)) {
      // In a handover the other process may still hold the port, so failing to bind is expected
      // and is retried every second without a limit. Outside one, the first failure disables the
      // endpoint and the worker runs on without it.
      if (replacement || yielded) {
        log::warn(kHealthLog, "health port unavailable during handover, retrying",
                  {{"bind", bind}, {"port", port}, {"error", failure->error}});
        co_await sleep_for(kHandoverBindRetry);
        continue;
      }
      log::warn(kHealthLog, "health port unavailable, endpoint disabled",
                {{"bind", bind}, {"port", port}, {"error", failure->error}});
      co_return;
    }
    tcp::acceptor acceptor = std::move(std::get<tcp::acceptor>(bound));
    log::info(kHealthLog, "health endpoint listening", {{"bind", bind}, {"port", port}});
    // Asks the socket for its port instead of passing on `port`: when 0 was requested, the system
    // has picked the number.
    if (options.on_listening) options.on_listening(acceptor.local_endpoint().port());
    std::chrono::milliseconds backoff = kHealthBackoffStart;

    for (;;) {
      // Checked before each accept, so a request made while the loop was busy or backing off is
      // noticed on the next pass.
      if (handover != nullptr && handover->yield_requested()) {
        log::info(kHealthLog, "health endpoint yielded to handover replacement", {{"bind", bind}, {"port", port}});
        boost::system::error_code ignored;
        // The port must be free before the wait: the replacement needs it while the handover is
        // still in progress. Connections already accepted have their own sockets and are still
        // answered.
        acceptor.close(ignored);
        co_await handover->wait_idle();
        yielded = true;
        break;
      }

      // Each connection gets its own strand: its read races a timer.
      auto connection_executor = asio::make_strand(connections);
      boost::system::error_code accept_error;
      std::optional<tcp::socket> connection;
      if (handover != nullptr) {
        // Both results come back: a connection accepted just as a flag changed is still
        // answered rather than dropped with the losing branch.
        auto [order, ec, socket, changed_error] =
            co_await asio::experimental::make_parallel_group(
                acceptor.async_accept(connection_executor, asio::deferred),
                asio::co_spawn(executor, handover->changed(), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)changed_error;
        // Index 1 is the flag wait. If it finished first and the accept was cancelled, `ec` is
        // only that cancellation, and treating it as an accept error would log a warning and back
        // off for nothing.
        if (order[0] == 1 && ec) continue;  // a handover flag changed: look at it first
        accept_error = ec;
        connection.emplace(std::move(socket));
      } else {
        auto [ec, socket] = co_await acceptor.async_accept(connection_executor, kTuple);
        accept_error = ec;
        connection.emplace(std::move(socket));
      }

      if (accept_error) {
        log::warn(kHealthLog, "health accept error, backing off",
                  {{"backoff", fmt::format("{}ms", backoff.count())}, {"error", accept_error.message()}});
        // Without a pause, a lasting error such as running out of descriptors would make this loop
        // spin. Each further failure in a row doubles the wait, and one good accept resets it.
        co_await sleep_for(backoff);
        backoff = next_health_backoff(backoff);
        continue;
      }
      backoff = kHealthBackoffStart;
      // `fetch_add` returns the count before this connection. With a cap of 64, a result of 63
      // lets in the 64th connection, while 64 means the cap is reached and the addition is undone.
      if (active->fetch_add(1, std::memory_order_acq_rel) >= options.max_connections) {
        // Over the cap: idle clients must not pile up descriptors.
        active->fetch_sub(1, std::memory_order_acq_rel);
        boost::system::error_code ignored;
        connection->close(ignored);
        continue;
      }
      // From here the task's ConnectionSlot owns the count added above. Detached, so a slow client
      // doesn't hold up the next accept.
      asio::co_spawn(connection_executor,
                     answer_health_request(std::move(*connection), state, options.read_timeout, active),
                     asio::detached);
    }
  }
}

}  // namespace

// The strand carries only the listening loop. The plain executor is passed along for the
// connections, so they can run in parallel when several threads run the context.
asio::awaitable<void> serve_health(std::string bind, std::uint16_t port, HealthEndpointOptions options) {
  auto executor = co_await asio::this_coro::executor;
  // The accept races a handover wait in a group that cancels the loser from the winner's
  // completion: on a context run by several threads that cancellation would meet the other
  // operation's own completion on another thread. One strand puts them in one order.
  co_await asio::co_spawn(asio::make_strand(executor),
                          serve_on_strand(std::move(bind), port, std::move(options), executor),
                          asio::use_awaitable);
}

}  // namespace quorvel::core
