// Model-transfer listener lifecycle and its credential reload.
#include "gateway/model_transfer_listener.hpp"

#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async_task.hpp"
#include "base/async_time.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "core/manifest_file.hpp"
#include "gateway/http_server.hpp"
#include "gateway/listener.hpp"
#include "identity/identity.hpp"
#include "link/incoming.hpp"
#include "link/registration.hpp"

namespace quorvel::gateway {
namespace {

using tcp = asio::ip::tcp;
// Brings the model-transfer listener up and keeps its credentials current while it serves.
// `model_transfer_listener` repeats `listener_attempt` until one has served; a failed attempt
// publishes its state, sleeps and returns false, so the next starts again from reading the token.
// A successful one builds a single `PeerFilesState`, shared by the connections and the reload
// task, which replaces the token and worker id inside it. Progress goes into a process-wide record
// behind a mutex, which status queries copy.
constexpr std::string_view kModelTransferListenerLog = "gpu_quorvel_worker::gateway::model_transfer";

std::mutex& state_mutex() {
  static std::mutex mu;
  return mu;
}
// Callers must hold `state_mutex()`. The initial values let a status query made before the
// listener starts report the configured port and the cap instead of zeros.
ModelTransferListenerState& state_record() {
  static ModelTransferListenerState record = [] {
    ModelTransferListenerState initial;
    initial.configured_port = link::model_transfer_port();
    initial.max_connections = model_transfer_listener_config().max_connections;
    return initial;
  }();
  return record;
}

using base::sleep_for;

// Every wake-up reads the token again and compares it with the one served: a stamp taken
// when this task first runs can already be the rotated file's (the listener is ready before
// then), and the one notification would be spent on it.
asio::awaitable<void> reload_model_transfer_credentials(std::filesystem::path dir, std::shared_ptr<PeerFilesState> state) {
  for (;;) {
    (void)co_await base::with_deadline(std::chrono::seconds(30), link::model_transfer_credentials_changed().notified());
    auto token = co_await base::run_blocking([&dir] { return read_model_transfer_token(dir); });
    // A token that is missing or blank at this moment leaves the served one in place, so a file
    // caught halfway through a rotation does not drop the credentials.
    if (token) {
      auto guard = co_await state->token_lock->write();
      if (*token != *state->token) {
        // A new string is put in place rather than the old one edited, so whoever still holds the
        // previous pointer keeps reading an unchanged value.
        state->token = std::make_shared<std::string>(std::move(*token));
        base::log::info(kModelTransferListenerLog, "model transfer token rotated");
      }
    }
    auto identity = co_await base::run_blocking([&dir] { return identity::load_identity(dir); });
    if (identity) {
      auto guard = co_await state->worker_id_lock->write();
      // The loop comes round at least about every 30 seconds even without a notification; the
      // comparison keeps those passes from replacing an equal value and logging a reload.
      if (identity->meta.worker_id != *state->worker_id) {
        state->worker_id = std::make_shared<std::string>(identity->meta.worker_id);
        base::log::info(kModelTransferListenerLog, "model transfer source identity reloaded");
      }
    }
  }
}

// One connection of the listener; owns its slot until the connection ends.
asio::awaitable<void> serve_plain_connection(tcp::socket socket, [[maybe_unused]] ConnectionSlot slot,
                                             std::shared_ptr<PeerFilesState> state, HttpServeOptions options) {
  // The priority is best effort: a failure is logged at debug level and the connection is served
  // all the same.
  if (auto ec = apply_socket_priority(socket.native_handle(), true)) {
    base::log::debug(kModelTransferListenerLog, "could not apply model-transfer socket priority", {{"error", ec.message()}});
  }
  // g++ 12 destroys a capturing lambda built inside a co_await expression twice: the handler
  // and the operation are named first, and only the finished operation is awaited.
  HttpHandler handler = [state](HttpRequest request) { return peer_files_router(std::move(request), state); };
  auto serving = serve_plain_http(std::move(socket), options, std::move(handler));
  co_await std::move(serving);
}

}  // namespace

// Returns a copy made under the lock, so its fields belong to one update and can be read without
// further locking.
ModelTransferListenerState model_transfer_state() {
  std::lock_guard lock(state_mutex());
  return state_record();
}

// Replaces the whole record, so a detail or bound port from an earlier state disappears unless it
// is passed again. After a failed bind, for example, the next "starting" clears the error text.
void set_model_transfer_state(std::string state, std::uint16_t configured_port, std::optional<std::uint16_t> bound_port,
                              std::optional<std::string> detail) {
  const ListenerConfig& config = model_transfer_listener_config();
  std::lock_guard lock(state_mutex());
  auto& record = state_record();
  record.state = std::move(state);
  record.configured_port = configured_port;
  record.bound_port = bound_port;
  record.detail = std::move(detail);
  // A snapshot from the moment of the state change; connections that come and go later do not
  // alter it. The counts come from the process-wide configuration, so a listener run with separate
  // counters would not show up here.
  record.active_connections = config.counters->active_connections.load();
  record.rejected_connections = config.counters->rejected_connections.load();
  record.max_connections = config.max_connections;
}

// A file holding "abc" and a newline yields "abc". A blank file counts as no token, so the
// listener goes on waiting instead of serving with an empty one. The result is a copy because
// `trimmed` points into the local file text.
std::optional<std::string> read_model_transfer_token(const std::filesystem::path& dir) {
  auto text = base::fs::read_file(dir / link::kModelTransferTokenFile);
  if (!text) return std::nullopt;
  const std::string_view trimmed = base::trim_ascii_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// One pass from reading the token to serving; false when it must be tried again.
asio::awaitable<bool> listener_attempt(std::filesystem::path dir, std::uint16_t port,
                                       std::shared_ptr<const PeerFileSource> source, const ListenerConfig& config,
                                       const TransferClearance& clearance) {
  const auto executor = co_await asio::this_coro::executor;
  std::optional<std::string> token = co_await base::run_blocking([&dir] { return read_model_transfer_token(dir); });
  if (!token) {
    set_model_transfer_state("waiting_for_credentials", port, std::nullopt, std::nullopt);
    // Credentials are polled four times a second here, since the reload task with its notification
    // does not exist until the listener is bound.
    co_await sleep_for(std::chrono::milliseconds(250));
    co_return false;
  }
  set_model_transfer_state("starting", port, std::nullopt, std::nullopt);
  auto identity = co_await base::run_blocking([&dir] { return identity::load_identity(dir); });
  if (!identity) {
    const std::string error = identity.error().message();
    set_model_transfer_state("starting", port, std::nullopt, "worker identity unavailable: " + error);
    base::log::error(kModelTransferListenerLog, "model transfer identity unavailable", {{"error", error}});
    co_await sleep_for(std::chrono::seconds(3));
    co_return false;
  }
  // The acceptor belongs to this attempt: returning false destroys it and closes its socket, so
  // the retry opens a fresh one.
  tcp::acceptor acceptor(executor);
  const boost::system::error_code ec = listen_on_any(acceptor, port);
  if (ec) {
    const std::string error = ec.message();
    set_model_transfer_state("bind_failed", port, std::nullopt, fmt::format("bind 0.0.0.0:{}: {}", port, error));
    base::log::error(kModelTransferListenerLog, "model transfer listener bind failed — retrying in 5s", {{"port", port}, {"error", error}});
    co_await sleep_for(std::chrono::seconds(5));
    co_return false;
  }
  auto state = std::make_shared<PeerFilesState>();
  state->manifest_path = core::manifest_path();
  state->token = std::make_shared<std::string>(std::move(*token));
  state->worker_id = std::make_shared<std::string>(identity->meta.worker_id);
  // A null source keeps whatever `PeerFilesState` sets by default.
  if (source) state->source = source;
  state->transfer_clearance = clearance;
  base::ScopedTask reload(base::spawn(executor, reload_model_transfer_credentials(dir, state)));
  // Published only after the bind and listen succeeded; of the states set here it is the only one
  // that carries a bound port.
  set_model_transfer_state("ready", port, port, std::nullopt);
  base::log::info(kModelTransferListenerLog, "model transfer listener listening on http://0.0.0.0", {{"port", port}});
  const HttpServeOptions options = http_serve_options(config);
  // This lambda is no coroutine itself: it passes copies of `state` and `options` into the
  // connection's coroutine. A connection therefore does not depend on the lambda's lifetime and
  // keeps the shared state alive for itself.
  ConnectionTask serve = [state, options](tcp::socket socket, ConnectionSlot slot) {
    return serve_plain_connection(std::move(socket), std::move(slot), state, options);
  };
  auto accepting = run_accept_loop(acceptor, config, "model_transfer", std::move(serve));
  co_await std::move(accepting);
  // The accept loop returns only when its accept was aborted, so true means the listener is being
  // stopped, not that it should be started again.
  co_return true;
}

// `config` is taken by value so that it lives in this coroutine's frame, because the attempt and
// the accept loop below only hold references to it.
asio::awaitable<void> model_transfer_listener(std::shared_ptr<const PeerFileSource> source, ListenerConfig config,
                                              TransferClearance clearance) {
  const std::filesystem::path dir = identity::identity_dir();
  const std::uint16_t port = link::model_transfer_port();
  set_model_transfer_state("waiting_for_credentials", port, std::nullopt, std::nullopt);
  for (;;) {
    const bool served = co_await listener_attempt(dir, port, source, config, clearance);
    if (served) co_return;
  }
}

}  // namespace quorvel::gateway
