// LAN discovery: the query a worker sends as one UDP datagram, the announce a controller (or
// a relay on its host) answers with, and the three searches built on them. The searches are
// silent: they log nothing and every failure ends with nothing found.
//
//   auto found = co_await identity::discover_controllers(std::chrono::seconds(5), cluster,
//                                                        {configured_url}, discovery_port);
//   auto outcome = co_await identity::search_lan_controllers(std::chrono::seconds(5), cluster, port);
//   if (outcome.kind == identity::LanSearchOutcome::Kind::Found) use(*outcome.controller);
//   auto any = co_await identity::find_lan_controller(std::chrono::seconds(10), cluster, port);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::identity {

inline constexpr std::uint16_t kDefaultDiscoveryPort = 48700;
inline constexpr std::uint32_t kDiscoveryProtocolVersion = 2;
inline constexpr std::string_view kQueryKind = "dadirazodu.query";
inline constexpr std::string_view kAnnounceKind = "dadirazodu.announce";
inline constexpr std::size_t kDiscoveryDatagramBytes = 4096;
// Send passes of one search are at least this far apart, however many junk datagrams or
// receive errors wake it.
inline constexpr std::chrono::milliseconds kMinSendPassGap{250};
// A broadcast search that hears nothing sends its query again this often within its window.
inline constexpr std::chrono::milliseconds kBroadcastResend{1000};

enum class EnrollmentMode : std::uint8_t { disabled = 0, approval = 1, automatic = 2 };

// "disabled", "approval", "automatic".
std::string_view enrollment_mode_word(EnrollmentMode mode);
std::optional<EnrollmentMode> enrollment_mode_from_word(std::string_view word);
inline bool enrollment_enabled(EnrollmentMode mode) { return mode != EnrollmentMode::disabled; }

struct DiscoveredController {
  std::string host;
  std::string spki_pin;
  std::optional<std::string> enrollment_expires_at;
  std::uint16_t mtls_port = 0;
  EnrollmentMode enrollment_mode = EnrollmentMode::disabled;

  bool operator==(const DiscoveredController&) const = default;
};

struct LanSearchOutcome {
  enum class Kind : std::uint8_t { NotFound, Ambiguous, Found };
  Kind kind = Kind::NotFound;
  std::size_t controllers = 0;                     // Ambiguous: how many distinct controllers answered
  std::optional<DiscoveredController> controller;  // Found

  static LanSearchOutcome not_found() { return {}; }
  static LanSearchOutcome ambiguous(std::size_t count) { return {Kind::Ambiguous, count, std::nullopt}; }
  static LanSearchOutcome found(DiscoveredController c) { return {Kind::Found, 0, std::move(c)}; }
};

// Unix time in milliseconds now; 0 before 1970.
std::uint64_t unix_millis_now();

// {"v":2,"kind":"dadirazodu.query","cluster":...,["directed_to":...,]"ts":...}, compact.
std::expected<std::string, std::string> encode_discovery_query(std::string_view cluster,
                                                               std::optional<std::string_view> directed_to);

// The announce when the bytes are one readable announce (object or eight-element array)
// that passes every acceptance rule for `cluster`; nothing otherwise.
std::optional<DiscoveredController> decode_discovery_announce(std::string_view bytes, std::string_view cluster);

// Directed queries to the hosts of `targets` at the discovery port (IPv4 only, no broadcast);
// the first acceptable answer from a queried address and port wins.
boost::asio::awaitable<std::optional<DiscoveredController>> discover_controllers(std::chrono::milliseconds window,
                                                                                  std::string cluster,
                                                                                  std::vector<std::string> targets,
                                                                                  std::uint16_t discovery_port);

// Broadcast search ("255.255.255.255" then "127.0.0.1") collecting answers for the whole window.
boost::asio::awaitable<LanSearchOutcome> search_lan_controllers(std::chrono::milliseconds window, std::string cluster,
                                                                std::uint16_t discovery_port);

// Broadcast search taking the first acceptable answer.
boost::asio::awaitable<std::optional<DiscoveredController>> find_lan_controller(std::chrono::milliseconds window,
                                                                                 std::string cluster,
                                                                                 std::uint16_t discovery_port);

// The choice among collected answers (merged by pin in arrival order): the first with
// enrollment enabled; Ambiguous when it is automatic and more than one was collected.
LanSearchOutcome choose_lan_controller(const std::vector<DiscoveredController>& collected);
// Adds one answer to the collected list: same pin replaces a disabled entry with an enabled
// one in place and is dropped otherwise; a new pin is appended.
void merge_lan_answer(std::vector<DiscoveredController>& collected, DiscoveredController answer);

}  // namespace quorvel::identity
