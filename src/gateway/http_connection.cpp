// What both HTTP servers share of a connection: the watch's tick, the process-wide budget of
// buffered request bodies, and the socket steps below either protocol.
#include "gateway/http_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::gateway {
namespace detail {
namespace {

// Sum of what the live BudgetShare objects hold: grow() adds to it and the destructor subtracts
// the same amount.
std::atomic<std::uint64_t> g_body_bytes{0};
std::atomic<std::uint64_t> g_body_budget{kBufferedBodyBudget};

// What a lingering close drops at the most before the connection ends anyway.
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;

}  // namespace

std::chrono::milliseconds watch_tick(const HttpServeOptions& options) {
  // With the defaults (15 s, 30 s, 60 s) the shortest is 15 s, so the tick is 3.75 s. The 10 ms
  // floor keeps a tiny or zero limit from making the watch spin.
  const auto shortest = std::min({options.header_read_timeout, options.stall_timeout, options.idle_timeout});
  return std::max(shortest / 4, std::chrono::milliseconds(10));
}

BudgetShare::~BudgetShare() { g_body_bytes.fetch_sub(held_, std::memory_order_acq_rel); }

bool BudgetShare::grow(std::uint64_t n) {
  const std::uint64_t budget = g_body_budget.load(std::memory_order_relaxed);
  std::uint64_t used = g_body_bytes.load(std::memory_order_acquire);
  // A failed exchange reloads `used`, so each retry checks the budget against the current total
  // and concurrent requests cannot jointly pass it.
  do {
    if (used + n > budget) return false;
  } while (!g_body_bytes.compare_exchange_weak(used, used + n, std::memory_order_acq_rel));
  held_ += n;
  return true;
}

BodyReadFailure too_large() { return {BodyReadError::too_large, "request body too large"}; }
BodyReadFailure budget_spent() { return {BodyReadError::budget_exhausted, "buffered body budget exhausted"}; }

// Compares exactly, so the caller must pass the name already in lower case.
bool framing_header(std::string_view lower) {
  return lower == "content-length" || lower == "transfer-encoding" || lower == "connection" ||
         lower == "keep-alive" || lower == "upgrade" || lower == "proxy-connection" || lower == "te";
}

asio::awaitable<void> client_gone(tcp::socket& socket) {
  asio::steady_timer pause(socket.get_executor());
  for (;;) {
    error_code ec;
    co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    // Cancelling the wait throws instead of returning, since a normal return means that the client
    // left.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    tcp_info info{};
    socklen_t len = sizeof info;
    // The socket turns readable for data and for end of stream alike. The TCP state tells them
    // apart without consuming bytes: a received FIN moves it out of ESTABLISHED.
    if (ec || ::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        info.tcpi_state != TCP_ESTABLISHED) {
      co_return;
    }
    // Bytes are waiting (a pipelined request, TLS records): look again a little later.
    pause.expires_after(std::chrono::milliseconds(250));
    // The unread bytes keep the socket readable, so without this pause the loop would spin.
    co_await pause.async_wait(asio::use_awaitable);
  }
}

ssize_t sendfile_quietly(int out, int in, off_t* offset, std::size_t count) {
  sigset_t pipe_signal;
  sigset_t old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  const ssize_t n = ::sendfile(out, in, offset, count);
  const int saved = errno;
  if (n < 0 && saved == EPIPE) {
    const timespec zero{};
    // The blocked SIGPIPE is still pending and would be delivered once the old mask returns, so it
    // is consumed first. The zero timeout keeps this from blocking when none is pending.
    while (sigtimedwait(&pipe_signal, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The signal calls may have overwritten errno, which the caller needs from sendfile.
  errno = saved;
  return n;
}

asio::awaitable<void> linger_close(ClientStream& lowest) {
  error_code ec;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  // Set once before the loop, so the deadline covers the whole drain and not each read.
  lowest.expires_after(kLingerTime);
  const auto scratch = std::make_unique_for_overwrite<char[]>(kReadChunk);
  std::size_t dropped = 0;
  // Checked before each read, so the total can pass the limit by less than one kReadChunk.
  while (dropped < kLingerBytes) {
    const std::size_t n =
        co_await lowest.async_read_some(asio::buffer(scratch.get(), kReadChunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    dropped += n;
  }
  lowest.expires_never();
}

}  // namespace detail

std::uint64_t buffered_body_bytes_in_use() { return detail::g_body_bytes.load(std::memory_order_acquire); }
std::uint64_t buffered_body_budget() { return detail::g_body_budget.load(std::memory_order_relaxed); }
// Lowered below the bytes in use, the budget makes grow() refuse until enough shares are
// destroyed.
void set_buffered_body_budget(std::uint64_t bytes) { detail::g_body_budget.store(bytes, std::memory_order_relaxed); }

}  // namespace quorvel::gateway
