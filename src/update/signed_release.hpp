// Signed release artifacts: the release key, the release endpoint, the capped download and
// the minisign check that binds bytes to an artifact name and a build not older than ours.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace quorvel::update {

inline constexpr std::string_view kWorkerArtifact = "gpu-quorvel-worker";
inline constexpr std::size_t kExecutableCap = 536'870'912;
inline constexpr std::size_t kSignatureCap = 8'192;

// The release key text: VREL_UPDATE_PUBKEY from the environment when it is not blank, else
// the key built in at configure time; trimmed. Read and checked once per process: a key that
// does not decode to a minisign Ed25519 public key counts as absent.
std::optional<std::string> embedded_update_key();

// Checks a key text as embedded_update_key does; the decoded 42 bytes or the reason.
std::expected<std::string, std::string> decode_update_key(std::string_view text);

struct SignedRelease {
  std::string artifact;
  std::string build_id;
  bool operator==(const SignedRelease&) const = default;
};

// Verifies `signature` (minisign, legacy "Ed" or prehashed "ED") over `artifact` with
// `public_key`, then that its trusted comment names `expected_artifact` "@" a build id whose
// timestamp is not older than `running_build_id`'s.
std::expected<SignedRelease, std::string> verify_signed_artifact(std::string_view public_key, std::string_view artifact,
                                                                 std::string_view signature,
                                                                 std::string_view expected_artifact,
                                                                 std::string_view running_build_id);

// The first 14 characters, or nothing for a shorter id.
std::string_view build_timestamp(std::string_view build_id);

// VREL_CONTROLLER_RELEASE_URL, else the base the controller announced, else the first
// controller URL turned into its "/api/releases" endpoint.
std::optional<std::string> release_base_url(std::span<const std::string> controller_urls);

// Appends `chunk` when the total stays within `cap`; false (nothing appended) otherwise.
bool append_within_cap(std::string& body, std::string_view chunk, std::size_t cap);

// One GET of `url` into memory, refusing bodies above `cap` bytes before they are held.
boost::asio::awaitable<std::expected<std::string, std::string>> download_capped(std::string url, std::size_t cap);

// download_capped with each chunk handed to `sink` (on the blocking pool) instead of held;
// the sink's error stops the transfer and becomes the result. Yields the byte count. When
// `stopped` is set, the transfer gives up within about a second of it turning true, also while
// the peer sends nothing.
using DownloadSink = std::function<std::expected<void, std::string>(std::string_view chunk)>;
using DownloadStopped = std::function<bool()>;
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> download_capped_to(std::string url, std::size_t cap,
                                                                                   DownloadSink sink,
                                                                                   DownloadStopped stopped = {});

}  // namespace quorvel::update
