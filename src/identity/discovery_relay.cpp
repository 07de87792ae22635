// The discovery relay module and its task: the latest configuration and the latest status
// each live in a single-value channel; the task is the only reader of the configuration and
// the only holder of the socket.
#include "identity/discovery_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <tuple>
#include <utility>

#include "base/ascii.hpp"
#include "base/async.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/build_info.hpp"

namespace quorvel::identity {

using udp = asio::ip::udp;
using core::CommandError;
using core::CommandResult;

namespace detail {

// Keeps the newest value only; readers wait for a version newer than the one they saw.
template <class T>
class Watch {
 public:
  explicit Watch(T initial) : value_(std::move(initial)) {}

  // Value and version change under one lock, so read() cannot pair a new value with an old
  // version. Two sends before a reader wakes leave it only the second value: a reader that saw
  // version 3 goes straight to version 5.
  void send(T value) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(value);
      ++version_;
    }
    changed_.notify_all();
  }
  // The last value and its version stay readable after closing, and from then on wait_newer()
  // returns at once whatever version it is given.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  // The value, its version and whether the sender is gone.
  std::tuple<T, std::uint64_t, bool> read() const {
    std::lock_guard lock(mu_);
    return {value_, version_, closed_};
  }
  std::uint64_t version() const {
    std::lock_guard lock(mu_);
    return version_;
  }
  // Completes once a value newer than `seen` arrived or the sender is gone.
  asio::awaitable<void> wait_newer(std::uint64_t seen) {
    while (true) {
      // The generation is taken before the check, so a send or close that falls between the check
      // and the wait has already moved past it. Taken after the check, such a change would go
      // unnoticed until the next one.
      const std::uint64_t generation = changed_.generation();
      {
        std::lock_guard lock(mu_);
        if (version_ != seen || closed_) co_return;
      }
      co_await changed_.wait_changed(generation);
    }
  }

 private:
  mutable std::mutex mu_;
  T value_;
  // Counts sends, not differences: sending an equal value still wakes the readers.
  std::uint64_t version_ = 0;
  bool closed_ = false;
  base::Broadcast changed_;
};

// The generation ties a status to the configuration it answers; the task copies it into every
// RelayStatus it sends.
struct GenerationConfig {
  LanDiscoveryConfig config;
  std::uint64_t generation = 0;
};

// Configurations travel from the command handler to the task and statuses travel back. Both start
// at generation 0 with a disabled configuration and an inactive status, so the task idles until
// the first command.
struct RelayChannels {
  Watch<GenerationConfig> config{GenerationConfig{}};
  Watch<RelayStatus> status{RelayStatus{}};
};

}  // namespace detail

namespace {

// Hands a failed receive back as an error code in the result instead of an exception thrown into
// the task.
constexpr auto kRelayTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::array<std::string_view, 1> kCommands{kLanDiscoveryConfigCommand};

struct Query {
  std::uint32_t v = 0;
  std::string kind;
  std::string cluster;
  std::optional<std::string> directed_to;
};

const json::Record<Query>& query_record() {
  static const auto record = json::Record<Query>("Query")
                                 .required("v", &Query::v)
                                 .required("kind", &Query::kind)
                                 .required("cluster", &Query::cluster)
                                 .optional("directed_to", &Query::directed_to)
                                 .ignore_unknown();
  return record;
}

const json::Record<LanDiscoveryConfig>& config_record() {
  static const auto record =
      json::Record<LanDiscoveryConfig>("LanDiscoveryConfig")
          .required("enabled", &LanDiscoveryConfig::enabled)
          .required("cluster", &LanDiscoveryConfig::cluster)
          .required("host", &LanDiscoveryConfig::host)
          .required("hostDetected", &LanDiscoveryConfig::host_detected)
          .required("mtlsPort", &LanDiscoveryConfig::mtls_port)
          .required("spkiPin", &LanDiscoveryConfig::spki_pin)
          .required("enrollmentMode", &LanDiscoveryConfig::enrollment_mode)
          .optional("enrollmentExpiresAt", &LanDiscoveryConfig::enrollment_expires_at)
          .required("directedAuthorities", &LanDiscoveryConfig::directed_authorities,
                    json::vector_of(&json::Decoder<std::string>::decode))
          .required("discoveryPort", &LanDiscoveryConfig::discovery_port)
          .ignore_unknown();
  return record;
}

// The relay's own address towards an IPv4 querier; none when it cannot be learnt.
std::optional<std::string> local_address_towards(const asio::any_io_executor& ex, const udp::endpoint& querier) {
  // The probe below is an IPv4 socket, so other address families end here and the caller keeps the
  // configured host.
  if (!querier.address().is_v4()) return std::nullopt;
  udp::socket probe(ex);
  boost::system::error_code ec;
  probe.open(udp::v4(), ec);
  if (ec) return std::nullopt;
  probe.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return std::nullopt;
  // Connecting a UDP socket sends nothing; it makes the system pick the route and with it the
  // local address. A separate socket is used because connecting the relay's own would limit it to
  // this one peer.
  probe.connect(querier, ec);
  if (ec) return std::nullopt;
  const auto local = probe.local_endpoint(ec);
  if (ec || local.address().to_v4() == asio::ip::address_v4::any()) return std::nullopt;
  return local.address().to_string();
}

// Runs to its end without suspending, so the view into the receive buffer stays valid. Anything
// malformed or not meant for this relay is dropped without a reply.
void answer_query(udp::socket& socket, const LanDiscoveryConfig& config, std::string_view bytes,
                  const udp::endpoint& from, const std::optional<Json>& build_info) {
  auto parsed = json::parse(bytes);
  if (!parsed) return;
  // The positional form must hold exactly four values, so an array that leaves out the last one is
  // dropped, while an object without directed_to is accepted.
  if (parsed->is_array() && parsed->size() != 4) return;
  auto query = query_record().decode(*parsed);
  if (!query) return;
  // Version, kind and cluster must all match exactly; the cluster comparison is case-sensitive,
  // unlike the authority comparison below.
  if (query->v != kDiscoveryProtocolVersion || query->kind != kQueryKind || query->cluster != config.cluster) return;

  std::string host = config.host;
  if (config.host_detected) {
    // A host that was merely detected gives way to the address this querier can reach; if none can
    // be learnt, the configured host stays.
    if (auto own = local_address_towards(socket.get_executor(), from)) host = std::move(*own);
  }
  // A directed query is answered only if it names this controller. Surrounding whitespace and
  // ASCII case do not count, so " GPU-Head " matches "gpu-head", but the rest is compared whole.
  if (query->directed_to) {
    const std::string_view wanted = base::trim_ascii_whitespace(*query->directed_to);
    bool matches = false;
    for (const auto& authority : config.directed_authorities) {
      if (base::equals_ascii_nocase(wanted, base::trim_ascii_whitespace(authority))) {
        matches = true;
        break;
      }
    }
    if (!matches) matches = base::equals_ascii_nocase(wanted, base::trim_ascii_whitespace(host));
    if (!matches) return;
  }
  const std::string announce = encode_relay_announce(config, host, build_info);
  boost::system::error_code ignored;
  // A failed send costs one querier its reply; it must not stop the relay for the others.
  socket.send_to(asio::buffer(announce), from, 0, ignored);
}

struct Datagram {
  std::size_t size = 0;
  udp::endpoint from;
};

asio::awaitable<std::expected<Datagram, boost::system::error_code>> receive_datagram(
    udp::socket& socket, std::array<char, kDiscoveryDatagramBytes>& buffer) {
  Datagram got;
  auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), got.from, kRelayTuple);
  if (ec) co_return std::unexpected(ec);
  got.size = n;
  co_return got;
}

std::optional<Json> compute_build_info() {
  auto info = core::build_info();
  if (!info) return std::nullopt;
  return core::build_info_to_value(*info);
}

// Takes the shared pointer by value, so the channels outlive the module if it is destroyed while
// the task is still running.
asio::awaitable<void> discovery_relay_task(std::shared_ptr<detail::RelayChannels> channels) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Computed once, away from the executor, and reused for every announce. A configuration sent
  // meanwhile waits in its channel.
  const std::optional<Json> build_info = co_await base::run_blocking(&compute_build_info);
  std::array<char, kDiscoveryDatagramBytes> buffer{};
  while (true) {
    auto [current, version, closed] = channels->config.read();
    // Checked before the configuration is used, so one left in a closed channel is never applied.
    if (closed) co_return;
    const LanDiscoveryConfig& config = current.config;
    const std::uint64_t generation = current.generation;
    if (!config.enabled) {
      // A disabled configuration is answered too; without this status the command that sent it
      // would wait until its deadline.
      channels->status.send(RelayStatus{false, std::nullopt, generation});
      // Waits against the version read at the top of the loop. If version 4 arrived since version
      // 3 was read, this returns at once and nothing is skipped.
      co_await channels->config.wait_newer(version);
      continue;
    }

    udp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), config.discovery_port), ec);
    if (ec) {
      const std::string error = ec.message();
      log::warn(kDiscoveryRelayLogTarget, "LAN discovery relay bind failed",
                {{"port", config.discovery_port}, {"error", error}});
      channels->status.send(RelayStatus{false, error, generation});
      // A failed bind is not retried on its own; the next attempt comes with the next
      // configuration, even an identical one.
      co_await channels->config.wait_newer(version);
      continue;
    }
    // Sent only after the bind succeeded, so an active status means the port was held at that
    // moment.
    channels->status.send(RelayStatus{true, std::nullopt, generation});
    log::info(kDiscoveryRelayLogTarget, "LAN discovery relay active",
              {{"port", config.discovery_port},
               {"cluster", config.cluster},
               {"host", config.host},
               {"host_detected", config.host_detected}});

    while (true) {
      auto changed = channels->config.wait_newer(version);
      auto received = receive_datagram(socket, buffer);
      // Index 0 means a newer configuration or a closed channel, index 1 a datagram or a receive
      // error.
      auto which = co_await base::select(std::move(changed), std::move(received));
      if (which.index() == 0) break;  // rebind, or end when the sender is gone
      auto& got = std::get<1>(which);
      if (!got) {
        // After a receive error the relay reports itself inactive and waits for a new
        // configuration, rather than looping on a socket that may keep failing.
        channels->status.send(RelayStatus{false, got.error().message(), generation});
        co_await channels->config.wait_newer(version);
        break;
      }
      answer_query(socket, config, std::string_view(buffer.data(), got->size), got->from, build_info);
    }
    boost::system::error_code ignored;
    // Closed before the next round opens its own socket, so a new configuration can bind the same
    // port again.
    socket.close(ignored);
  }
}

}  // namespace

base::json::Result<LanDiscoveryConfig> decode_lan_discovery_config(const Json& payload) {
  return config_record().decode(payload);
}

// The checks run in order and the first failure is the one reported. Cluster, ports and mode are
// checked even for a disabled configuration; host and pin only for an enabled one.
std::optional<std::string> validate_lan_discovery_config(const LanDiscoveryConfig& config) {
  if (base::trim_blanks(config.cluster).empty() || config.cluster.size() > 64) {
    return "cluster must contain 1..64 characters";
  }
  if (config.mtls_port == 0 || config.discovery_port == 0) return "ports must be non-zero";
  if (config.enabled && (base::trim_blanks(config.host).empty() || base::trim_blanks(config.spki_pin).empty())) {
    return "enabled discovery requires host and spkiPin";
  }
  const auto mode = enrollment_mode_from_word(config.enrollment_mode);
  if (!mode) return "invalid enrollmentMode";
  // A client that receives mode "disabled" refuses to enroll through discovery, so announcing it
  // would be pointless.
  if (config.enabled && *mode == EnrollmentMode::disabled) return "discovery cannot be enabled in token-only mode";
  return std::nullopt;
}

std::string encode_relay_announce(const LanDiscoveryConfig& config, std::string_view host,
                                  const std::optional<Json>& build_info) {
  Json announce = Json::object();
  announce["v"] = kDiscoveryProtocolVersion;
  announce["kind"] = kAnnounceKind;
  announce["cluster"] = config.cluster;
  announce["host"] = host;
  announce["mtls_port"] = config.mtls_port;
  announce["spki_pin"] = config.spki_pin;
  announce["enrollment_mode"] = config.enrollment_mode;
  // A missing expiry is sent as null, not left out, so the announce has the same keys every time.
  announce["enrollment_expires_at"] = config.enrollment_expires_at ? Json(*config.enrollment_expires_at) : Json(nullptr);
  announce["managerVersion"] = core::build_id();
  announce["managerBuildInfo"] = build_info ? *build_info : Json(nullptr);
  announce["ts"] = unix_millis_now();
  // Invalid UTF-8 in a configured string becomes a replacement character; the default handler
  // would throw and so end the relay task.
  return announce.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

DiscoveryRelayModule::DiscoveryRelayModule(asio::any_io_executor ex, std::chrono::milliseconds activation_timeout)
    : ex_(std::move(ex)), activation_timeout_(activation_timeout), channels_(std::make_shared<detail::RelayChannels>()) {}

DiscoveryRelayModule::~DiscoveryRelayModule() { channels_->config.close(); }

std::span<const std::string_view> DiscoveryRelayModule::commands() const { return kCommands; }

asio::awaitable<CommandResult> DiscoveryRelayModule::handle(std::string_view type, Json payload,
                                                            const core::ModuleContext&) {
  if (type != kLanDiscoveryConfigCommand) {
    co_return std::unexpected(CommandError::failed("unknown command: " + std::string(type)));
  }
  co_return co_await lan_discovery_config_command(std::move(payload));
}

// Until this task runs nothing answers the configuration channel, and a command would end in the
// activation timeout.
std::vector<base::TaskHandle> DiscoveryRelayModule::start(core::SharedModuleContext) {
  std::vector<base::TaskHandle> handles;
  handles.push_back(start_discovery_relay());
  return handles;
}

base::TaskHandle DiscoveryRelayModule::start_discovery_relay() { return base::spawn(ex_, discovery_relay_task(channels_)); }

core::ModuleStatus DiscoveryRelayModule::status(const core::ModuleContext&) {
  return core::ModuleStatus{"host-network UDP responder controlled by the controller", kDiscoveryRelayName, true};
}

RelayStatus DiscoveryRelayModule::relay_status() const { return std::get<0>(channels_->status.read()); }

asio::awaitable<CommandResult> DiscoveryRelayModule::lan_discovery_config_command(Json payload) {
  auto config = decode_lan_discovery_config(payload);
  if (!config) co_return std::unexpected(CommandError::bad_payload(std::move(config.error())));
  if (auto invalid = validate_lan_discovery_config(*config)) {
    co_return std::unexpected(CommandError::bad_payload(std::move(*invalid)));
  }
  // Numbers start at 1, above the initial status's 0, so a status sent before the first command
  // cannot pass for its answer. Refused payloads return earlier and use up no number.
  const std::uint64_t generation = next_generation_.fetch_add(1);
  // Copied out for the reply because the configuration is moved into the channel below.
  const bool enabled = config->enabled;
  const std::uint16_t discovery_port = config->discovery_port;
  std::uint64_t seen = channels_->status.version();
  channels_->config.send(detail::GenerationConfig{std::move(*config), generation});

  // One fixed deadline for the whole loop: waking up for an older status does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + activation_timeout_;
  std::optional<RelayStatus> answered;
  while (true) {
    auto [status, version, closed] = channels_->status.read();
    (void)closed;
    // A later generation also counts. If commands 5 and 6 come close together, the task may read
    // only 6, and command 5 would otherwise wait for a status that never comes.
    if (status.generation >= generation) {
      answered = std::move(status);
      break;
    }
    seen = version;
    auto newer = channels_->status.wait_newer(seen);
    const bool woke = co_await base::with_deadline(deadline, std::move(newer));
    if (!woke) break;
  }
  // The timeout withdraws nothing: the configuration stays in the channel and the task can still
  // apply it.
  if (!answered) co_return std::unexpected(CommandError::failed("discovery relay activation timed out"));
  Json data = Json::object();
  data["enabled"] = enabled;
  data["discoveryPort"] = discovery_port;
  data["active"] = answered->active;
  // A failed bind is not a failed command: the reply succeeds with active false and the reason
  // here.
  data["error"] = answered->error ? Json(*answered->error) : Json(nullptr);
  co_return data;
}

}  // namespace quorvel::identity
