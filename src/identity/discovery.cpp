// LAN discovery datagrams and the searches: one UDP socket per call, send passes paced so a
// stream of junk datagrams cannot turn a search into a flood of queries.
#include "identity/discovery.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <set>
#include <utility>

#include "base/async_time.hpp"
#include "base/name_lookup.hpp"
#include "base/json.hpp"
#include "identity/controller_address.hpp"

namespace quorvel::identity {
namespace {

using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Completions hand back the error code as a value instead of throwing, so a failed receive or a
// cancelled timer is handled by ordinary branches in the coroutines below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The announce as it stands on the wire, before the acceptance rules. decode_discovery_announce
// moves what callers need into a DiscoveredController and drops v, kind and cluster once they are
// checked.
struct Announce {
  std::uint32_t v = 0;
  std::string kind;
  std::string cluster;
  std::string host;
  std::uint16_t mtls_port = 0;
  std::string spki_pin;
  EnrollmentMode enrollment_mode = EnrollmentMode::disabled;
  std::optional<std::string> enrollment_expires_at;
};

// One table serves both directions: announce_record decodes the mode with it and
// enrollment_mode_word names the mode from it.
const json::Words<EnrollmentMode>& mode_words() {
  static const json::Words<EnrollmentMode> words{{"disabled", EnrollmentMode::disabled},
                                                 {"approval", EnrollmentMode::approval},
                                                 {"automatic", EnrollmentMode::automatic}};
  return words;
}

const json::Record<Announce>& announce_record() {
  static const auto record = json::Record<Announce>("Announce")
                                 .required("v", &Announce::v)
                                 .required("kind", &Announce::kind)
                                 .required("cluster", &Announce::cluster)
                                 .required("host", &Announce::host)
                                 .required("mtls_port", &Announce::mtls_port)
                                 .required("spki_pin", &Announce::spki_pin)
                                 .required("enrollment_mode", &Announce::enrollment_mode, mode_words())
                                 .optional("enrollment_expires_at", &Announce::enrollment_expires_at)
                                 .ignore_unknown();
  return record;
}

struct Received {
  std::size_t size = 0;
  udp::endpoint from;
};

// The datagram lands in the caller's buffer, which must stay alive while the receive is pending;
// only its length and sender are returned.
asio::awaitable<std::expected<Received, boost::system::error_code>> receive_one(udp::socket& socket,
                                                                              std::array<char, kDiscoveryDatagramBytes>& buffer) {
  Received got;
  auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), got.from, kTuple);
  if (ec) co_return std::unexpected(ec);
  got.size = n;
  co_return got;
}

// Takes an absolute time, so a moment already past ends the wait at once. The wait's result is
// ignored.
asio::awaitable<void> sleep_until(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(at);
  co_await timer.async_wait(kTuple);
}

// The receive loop every search shares. `send_pass` sends one round of queries; `accept`
// sees each datagram and returns true when the search is over. After a datagram that does
// not end the search, or a receive error, the next pass is sent once kMinSendPassGap has
// passed since the previous one; datagrams arriving meanwhile are still read.
// `silence_resend`, when set, also sends the next pass after that long without a datagram.
template <class SendPass, class Accept>
asio::awaitable<void> run_search(udp::socket& socket, Clock::time_point deadline, SendPass& send_pass, Accept& accept,
                                 std::optional<Clock::duration> silence_resend = std::nullopt) {
  // Reused for each datagram, so the view passed to `accept` is valid only during that call;
  // anything worth keeping must be copied out.
  std::array<char, kDiscoveryDatagramBytes> buffer{};
  Clock::time_point last_pass = Clock::now();
  send_pass();
  // True when a datagram or a receive error has asked for another pass that has not been sent yet.
  // It selects the short gap instead of the silence interval.
  bool resend = false;
  while (true) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) co_return;
    // A pass is due after a datagram or a receive error (paced), or after a silence.
    const bool due = resend ? now >= last_pass + kMinSendPassGap
                            : silence_resend.has_value() && now >= last_pass + *silence_resend;
    // With a pass at 0 ms and junk at 40 ms, the next pass goes out at about 250 ms, and junk
    // arriving in between adds no further pass. Junk first heard at 600 ms finds the gap already
    // over, so the pass follows at once.
    if (due) {
      send_pass();
      last_pass = now;
      resend = false;
    }
    // The receive waits no longer than the next moment the loop has work to do. With neither a
    // resend pending nor a silence interval, that is the deadline, so a search without
    // `silence_resend` that hears nothing sends a single pass.
    Clock::time_point until = deadline;
    if (resend) {
      until = std::min(deadline, last_pass + kMinSendPassGap);
    } else if (silence_resend) {
      // Counted from the last pass: a silent 5 s window with a 1 s interval sends at about 0, 1,
      // 2, 3 and 4 s, and then the deadline ends the loop.
      until = std::min(deadline, last_pass + *silence_resend);
    }
    auto op = receive_one(socket, buffer);
    // Two layers of result: the outer one is empty when `until` came first, the inner one carries
    // a receive error. They are tested in that order because the inner one exists only if the
    // receive finished.
    auto got = co_await base::with_deadline(until, std::move(op));
    if (!got) continue;  // the deadline (loop ends) or the next pass is due
    if (!*got) {
      // Receive errors can repeat at once: wait for the next pass instead of spinning.
      resend = true;
      co_await sleep_until(std::min(deadline, last_pass + kMinSendPassGap));
      continue;
    }
    if (accept(std::string_view(buffer.data(), (*got)->size), (*got)->from)) co_return;
    resend = true;
  }
}

// Port 0 lets the system pick a free local port, and answers come back to it. On failure callers
// end the search with nothing found.
std::optional<udp::socket> bind_search_socket(const asio::any_io_executor& ex, bool broadcast) {
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (ec) return std::nullopt;
  socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return std::nullopt;
  if (broadcast) {
    socket.set_option(asio::socket_base::broadcast(true), ec);
    if (ec) return std::nullopt;
  }
  return socket;
}

void send_broadcast_pass(udp::socket& socket, const std::string& query, std::uint16_t port) {
  // The loopback target reaches a listener on this same machine even when the broadcast cannot be
  // sent, for example with no network up.
  static const std::array<asio::ip::address_v4, 2> kTargets{asio::ip::address_v4::broadcast(),
                                                            asio::ip::address_v4::loopback()};
  for (const auto& address : kTargets) {
    // A fresh, unread error code per target keeps one failed send from stopping the other.
    boost::system::error_code ignored;
    socket.send_to(asio::buffer(query), udp::endpoint(address, port), 0, ignored);
  }
}

}  // namespace

std::string_view enrollment_mode_word(EnrollmentMode mode) { return mode_words().name(mode); }

std::optional<EnrollmentMode> enrollment_mode_from_word(std::string_view word) {
  // Searching through enrollment_mode_word keeps parsing and naming on the same table. A new mode
  // must be added to this list as well as to mode_words, or its word is not recognised here.
  for (const auto mode : {EnrollmentMode::disabled, EnrollmentMode::approval, EnrollmentMode::automatic}) {
    if (enrollment_mode_word(mode) == word) return mode;
  }
  return std::nullopt;
}

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::expected<std::string, std::string> encode_discovery_query(std::string_view cluster,
                                                               std::optional<std::string_view> directed_to) {
  json::Json query = json::Json::object();
  query["v"] = kDiscoveryProtocolVersion;
  query["kind"] = kQueryKind;
  query["cluster"] = cluster;
  // An undirected query leaves the key out altogether instead of sending null.
  if (directed_to) query["directed_to"] = *directed_to;
  query["ts"] = unix_millis_now();
  // dump throws when a string is not valid UTF-8, which a cluster or host name could be; the
  // caller gets that as an error value instead.
  try {
    return query.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<DiscoveredController> decode_discovery_announce(std::string_view bytes, std::string_view cluster) {
  auto parsed = json::parse(bytes);
  if (!parsed) return std::nullopt;
  // The array form must have exactly eight elements, one per field of the record, so even the
  // optional expiry needs its place. Objects may carry extra keys, which the record ignores.
  if (parsed->is_array() && parsed->size() != 8) return std::nullopt;
  auto announce = announce_record().decode(*parsed);
  if (!announce) return std::nullopt;
  // The cluster must match exactly. An empty pin is refused because merge_lan_answer tells
  // controllers apart by it, and an announce without a host or port could not be connected to.
  if (announce->v != kDiscoveryProtocolVersion || announce->kind != kAnnounceKind || announce->cluster != cluster ||
      announce->host.empty() || announce->mtls_port == 0 || announce->spki_pin.empty()) {
    return std::nullopt;
  }
  return DiscoveredController{std::move(announce->host), std::move(announce->spki_pin),
                              std::move(announce->enrollment_expires_at), announce->mtls_port,
                              announce->enrollment_mode};
}

void merge_lan_answer(std::vector<DiscoveredController>& collected, DiscoveredController answer) {
  for (auto& entry : collected) {
    // The pin is the identity, not the host: one controller answering from two addresses, or once
    // per pass, stays one entry. The list size therefore counts distinct controllers, which
    // choose_lan_controller relies on.
    if (entry.spki_pin != answer.spki_pin) continue;
    // If pin A arrives as disabled and then as approval, the second answer takes over the first
    // one's position. A later automatic answer for A is dropped, since the entry is already
    // enabled.
    if (enrollment_enabled(answer.enrollment_mode) && !enrollment_enabled(entry.enrollment_mode)) {
      entry = std::move(answer);
    }
    return;
  }
  collected.push_back(std::move(answer));
}

LanSearchOutcome choose_lan_controller(const std::vector<DiscoveredController>& collected) {
  for (const auto& entry : collected) {
    if (!enrollment_enabled(entry.enrollment_mode)) continue;
    // The first enabled entry settles the result. Disabled entries still count towards the size: A
    // disabled then B automatic is ambiguous with 2, whereas A approval then B automatic finds A.
    if (collected.size() >= 2 && entry.enrollment_mode == EnrollmentMode::automatic) {
      return LanSearchOutcome::ambiguous(collected.size());
    }
    return LanSearchOutcome::found(entry);
  }
  // Reached when the list is empty or holds only disabled controllers.
  return LanSearchOutcome::not_found();
}

boost::asio::awaitable<std::optional<DiscoveredController>> discover_controllers(std::chrono::milliseconds window,
                                                                                  std::string cluster,
                                                                                  std::vector<std::string> targets,
                                                                                  std::uint16_t discovery_port) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // A set, so targets that resolve to the same endpoint under the same host are queried once per
  // pass. Different host names for one endpoint stay separate, because each query names its host.
  std::set<std::pair<udp::endpoint, std::string>> pairs;
  const std::string service = std::to_string(discovery_port);
  for (const auto& target : targets) {
    // A target that does not parse is skipped without spoiling the others. Its own port is not
    // used: queries go to the discovery port.
    auto address = parse_controller_address(target);
    if (!address) continue;
    const std::string& host = address->host;
    // The resolver gets the bare address, while `directed_to` later carries the host as written,
    // brackets included.
    const std::string name(unbracketed_host(host));
    // A hung resolver must not outlast the search window.
    auto results = co_await base::lookup_name(name, service, window);
    if (!results) continue;
    for (const auto& endpoint : *results) {
      // IPv6 results are left out because the search socket is opened for IPv4.
      if (endpoint.address().is_v4()) pairs.emplace(udp::endpoint(endpoint.address(), endpoint.port()), host);
    }
  }
  if (pairs.empty()) co_return std::nullopt;

  auto socket = bind_search_socket(ex, false);
  if (!socket) co_return std::nullopt;
  // The window starts after the lookups, so slow name resolution does not shorten the time spent
  // listening.
  const Clock::time_point deadline = Clock::now() + window;
  auto send_pass = [&] {
    for (const auto& [endpoint, host] : pairs) {
      // Encoded anew for each pair and pass, since `directed_to` differs by host and `ts` should
      // be the sending time.
      auto query = encode_discovery_query(cluster, host);
      if (!query) continue;
      boost::system::error_code ignored;
      socket->send_to(asio::buffer(*query), endpoint, 0, ignored);
    }
  };
  std::optional<DiscoveredController> found;
  auto accept = [&](std::string_view bytes, const udp::endpoint& from) {
    // Address and port must both match a queried endpoint. A datagram from elsewhere is not
    // decoded, but still counts as one that did not end the search, so it brings on a paced
    // resend.
    const bool queried = std::any_of(pairs.begin(), pairs.end(), [&](const auto& pair) { return pair.first == from; });
    if (!queried) return false;
    found = decode_discovery_announce(bytes, cluster);
    return found.has_value();
  };
  co_await run_search(*socket, deadline, send_pass, accept);
  co_return found;
}

boost::asio::awaitable<LanSearchOutcome> search_lan_controllers(std::chrono::milliseconds window, std::string cluster,
                                                                std::uint16_t discovery_port) {
  // Encoded once, so the passes of a broadcast search repeat the same bytes, `ts` included.
  const auto query = encode_discovery_query(cluster, std::nullopt);
  if (!query) co_return LanSearchOutcome::not_found();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto socket = bind_search_socket(ex, true);
  if (!socket) co_return LanSearchOutcome::not_found();
  const Clock::time_point deadline = Clock::now() + window;
  std::vector<DiscoveredController> collected;
  auto send_pass = [&] { send_broadcast_pass(*socket, *query, discovery_port); };
  auto accept = [&](std::string_view bytes, const udp::endpoint&) {
    if (auto answer = decode_discovery_announce(bytes, cluster)) merge_lan_answer(collected, std::move(*answer));
    // Never ends the search early, so slower controllers are heard too. As a result good answers
    // also trigger paced resends, and the repeated replies are folded together by pin.
    return false;
  };
  co_await run_search(*socket, deadline, send_pass, accept, kBroadcastResend);
  // The choice waits until the window has closed, because a second controller arriving late can
  // turn a find into an ambiguous result.
  co_return choose_lan_controller(collected);
}

boost::asio::awaitable<std::optional<DiscoveredController>> find_lan_controller(std::chrono::milliseconds window,
                                                                                 std::string cluster,
                                                                                 std::uint16_t discovery_port) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto socket = bind_search_socket(ex, true);
  if (!socket) co_return std::nullopt;
  const auto query = encode_discovery_query(cluster, std::nullopt);
  if (!query) co_return std::nullopt;
  const Clock::time_point deadline = Clock::now() + window;
  std::optional<DiscoveredController> found;
  auto send_pass = [&] { send_broadcast_pass(*socket, *query, discovery_port); };
  auto accept = [&](std::string_view bytes, const udp::endpoint&) {
    // The enrollment mode is not looked at, so a controller with enrollment disabled can be the
    // answer here, unlike in search_lan_controllers. A failed decode leaves `found` empty and the
    // search goes on.
    found = decode_discovery_announce(bytes, cluster);
    return found.has_value();
  };
  co_await run_search(*socket, deadline, send_pass, accept, kBroadcastResend);
  co_return found;
}

}  // namespace quorvel::identity
