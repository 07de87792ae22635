// Listener framework: caps, admission, socket classes, the accept loop.
#include "gateway/listener.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <bit>
#include <cstdlib>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_task.hpp"
#include "base/lanes.hpp"
#include "base/log.hpp"
#include "gateway/wire.hpp"

namespace quorvel::gateway {
namespace {

// Turns environment limits into one shared configuration per listener, then uses it to decide
// which accepted connections are served. `run_accept_loop` takes a socket, asks `admit_connection`
// for a slot and hands both to a new task; the slot's destructor later undoes the count made here.
// Callers open the acceptor with `listen_on_any` before starting the loop. The counters and the
// semaphore sit behind shared pointers, so copies of a configuration still share one cap and one
// set of counts.
constexpr std::string_view kListenerLog = "gpu_quorvel_worker::gateway::listener";

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

ListenerConfig make_config(const char* variable, std::size_t fallback, std::size_t ceiling) {
  ListenerConfig config;
  config.max_connections = parse_listener_limit(variable, env_text(variable), fallback, ceiling);
  config.counters = std::make_shared<ListenerCounters>();
  config.slots = std::make_shared<base::AsyncSemaphore>(config.max_connections);
  return config;
}

}  // namespace

// The function-local static is built once, even when threads race for the first call, so a change
// to the environment variable afterwards has no effect.
const ListenerConfig& data_gateway_listener() {
  static const ListenerConfig config = make_config("VREL_DATA_GATEWAY_MAX_CONNS", 256, 4096);
  return config;
}

const ListenerConfig& model_transfer_listener_config() {
  static const ListenerConfig config = make_config("VREL_MODEL_TRANSFER_MAX_CONNS", 64, 1024);
  return config;
}

// Admission does not wait: with no permit free the caller gets nothing at once. The active count
// rises only after a permit is held, and `ConnectionSlot` lowers it again, so code that bypasses
// the slot would leave the count wrong.
std::optional<ConnectionSlot> admit_connection(const ListenerConfig& config, std::string_view listener) {
  if (auto permit = config.slots->try_acquire()) {
    config.counters->active_connections.fetch_add(1, std::memory_order_acq_rel);
    return ConnectionSlot(std::move(*permit), config.counters);
  }
  const std::uint64_t rejected = config.counters->rejected_connections.fetch_add(1, std::memory_order_acq_rel) + 1;
  // `fetch_add` gives the old value, hence the + 1 above. Only powers of two are logged:
  // rejections 1, 2, 4 and 8 warn while 3, 5, 6 and 7 stay silent, which keeps a long saturation
  // from flooding the log.
  if (std::has_single_bit(rejected)) {
    base::log::warn(kListenerLog, "listener saturated; connection rejected",
                    {{"listener", listener},
                     {"rejected_connections", rejected},
                     {"max_connections", static_cast<std::uint64_t>(config.max_connections)}});
  }
  return std::nullopt;
}

std::error_code apply_socket_priority(int fd, bool bulk) {
  const int priority = bulk ? 1 : 6;
  const int tos = bulk ? 0x20 : 0x88;
  // Linux derives the priority from a TOS write, so the TOS byte goes first or it would
  // overwrite the priority just set.
  const bool tos_ok = ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0;
  const bool priority_ok = ::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority) == 0;
  // When both calls fail, this is the error of the SO_PRIORITY call, the later of the two.
  const int error = errno;
  if (!priority_ok && !tos_ok) return {error, std::system_category()};
  return {};
}

// Each step runs only if the one before it succeeded, so `ec` keeps the first failure. Address
// reuse has to be set before the bind to have an effect on it.
boost::system::error_code listen_on_any(asio::ip::tcp::acceptor& acceptor, std::uint16_t port) {
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  return ec;
}

HttpServeOptions http_serve_options(const ListenerConfig& config) {
  HttpServeOptions options;
  options.header_read_timeout = config.header_read_timeout;
  options.idle_timeout = config.idle_timeout;
  options.stall_timeout = config.stall_timeout;
  return options;
}

// `acceptor`, `config` and the text behind `listener` are held by reference across suspensions, so
// the caller must keep them alive until the loop ends.
asio::awaitable<void> run_accept_loop(asio::ip::tcp::acceptor& acceptor, const ListenerConfig& config,
                                      std::string_view listener, ConnectionTask serve) {
  const auto executor = co_await asio::this_coro::executor;
  unsigned failures_in_row = 0;
  for (;;) {
    boost::system::error_code ec;
    // The connection, its socket and every task it starts stay on one lane.
    const asio::any_io_executor lane = base::next_lane(executor);
    asio::ip::tcp::socket socket = co_await acceptor.async_accept(lane, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Aborted: the listener task is being stopped.
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or memory: a failing accept returns at once, so pause briefly
      // instead of spinning; other errors are retried at once.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ++failures_in_row > 16) {
        asio::steady_timer pause(executor, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::use_awaitable);
      }
      continue;
    }
    // Only an unbroken run of errors counts: the 17th in a row is the first to pause, and one
    // successful accept starts the count again.
    failures_in_row = 0;
    auto slot = admit_connection(config, listener);
    if (!slot) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    (void)base::spawn(lane, serve(std::move(socket), std::move(*slot)));
  }
}

}  // namespace quorvel::gateway
