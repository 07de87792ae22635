// Release key, endpoint, capped download and minisign verification.
#include "update/signed_release.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "link/incoming.hpp"

namespace quorvel::update {
namespace detail {
// Supplies what an update needs to be accepted: the public key, the release address, a
// size-limited download and the signature check. A download runs libcurl on a shared DownloadJob
// whose callbacks judge status, announced length and received bytes as they arrive, and stop the
// transfer by writing job.error. verify_signed_artifact decodes key and signature, checks both
// signatures and only then reads artifact name and build id from the signed comment. The key is
// chosen once per process, so a later change of the environment has no effect.
std::string_view builtin_update_key();
}  // namespace detail

namespace {

// 2 bytes of algorithm, 8 of key id and 32 of raw Ed25519 key.
constexpr std::size_t kKeyBytes = 42;
// 2 bytes of algorithm, 8 of key id and 64 of signature. parse_signature cuts the decoded line at
// these offsets.
constexpr std::size_t kSignatureBytes = 74;
constexpr std::size_t kGlobalSignatureBytes = 64;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Limit for the whole transfer including redirects, not for a pause between two chunks.
constexpr long kDownloadTimeoutSeconds = 600;

using EvpPkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Returns false for a bad key length and for OpenSSL errors as well as for a wrong signature, so
// callers have one failure to handle.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  EvpPkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()),
              EVP_PKEY_free);
  if (!key) return false;
  EvpMdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing; OpenSSL expects null here and the
  // message in a single EVP_DigestVerify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Gives 64 raw bytes, not hex. nullopt means OpenSSL could not compute the digest, which
// verify_signed_artifact treats as a failed verification.
std::optional<std::string> blake2b512(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), len);
}

struct ParsedSignature {
  std::string algorithm;  // "Ed" or "ED"
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
};

// Views into text, so the text has to outlive them. "a\r\nb\n" gives "a" and "b": a carriage
// return is dropped and a final newline adds no empty line, while empty lines in between are kept
// and counted.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::expected<ParsedSignature, std::string> parse_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 4) return std::unexpected(std::string("expected four lines"));
  ParsedSignature out;
  auto sig = base::crypto::base64_decode(base::trim_ascii_whitespace(lines[1]));
  if (!sig) return std::unexpected(std::string("signature line is not base64"));
  if (sig->size() != kSignatureBytes) return std::unexpected(fmt::format("signature is {} bytes, expected 74", sig->size()));
  // The 74 bytes split at offsets 2 and 10. "ED" means that the signature covers the BLAKE2b-512
  // digest of the file, "Ed" that it covers the file itself.
  out.algorithm = sig->substr(0, 2);
  if (out.algorithm != "Ed" && out.algorithm != "ED") return std::unexpected(std::string("unsupported signature algorithm"));
  out.key_id = sig->substr(2, 8);
  out.signature = sig->substr(10);
  if (!lines[2].starts_with(kTrustedPrefix)) return std::unexpected(std::string("missing trusted comment"));
  // Kept without the prefix and otherwise unchanged, because the global signature covers exactly
  // these bytes; trimming them would break verification.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = base::crypto::base64_decode(base::trim_ascii_whitespace(lines[3]));
  if (!global) return std::unexpected(std::string("global signature is not base64"));
  if (global->size() != kGlobalSignatureBytes) {
    return std::unexpected(fmt::format("global signature is {} bytes, expected 64", global->size()));
  }
  out.global_signature = std::move(*global);
  return out;
}

// Accepts 14 digits, a dash and 40 lowercase hex digits, optionally followed by "-dirty". The
// fixed width of the stamp is what lets build_timestamp compare two builds as plain text.
bool is_build_id(std::string_view id) {
  if (id.ends_with("-dirty")) id.remove_suffix(6);
  const auto dash = id.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view stamp = id.substr(0, dash);
  const std::string_view commit = id.substr(dash + 1);
  if (stamp.size() != 14 || commit.size() != 40) return false;
  for (char c : stamp) {
    if (c < '0' || c > '9') return false;
  }
  for (char c : commit) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string_view trim_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// The search goes on after the inserted text, so a replacement that contains the searched text
// cannot loop forever. from must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---- the download ----

struct DownloadJob {
  std::string url;
  // Largest body accepted, in bytes. A body of exactly this size still passes.
  std::size_t cap = 0;
  // Stays 0 until a status line has arrived; run_download uses that to tell a failed connection
  // from a broken body.
  long status = 0;
  // Content-Length of the current response, empty when it was absent or not a plain number.
  std::optional<std::uint64_t> announced;
  std::string body;
  std::string error;  // set by the callbacks when they stop the transfer
  DownloadSink sink;  // when set, chunks go here instead of into `body`
  DownloadStopped stopped;
  // Counted only when a sink is set; otherwise the size of body plays this part.
  std::uint64_t received = 0;
};

// The answer a body arrives with is the final one (a followed redirect's body is never
// handed over): only a success carries the artifact.
std::string status_error(const DownloadJob& job) { return fmt::format("download {}: HTTP {}", job.url, job.status); }
bool successful(const DownloadJob& job) { return job.status >= 200 && job.status <= 299; }

// libcurl calls this once per header line. Returning size * n accepts the line; returning 0 aborts
// the transfer, and job.error then holds the reason.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& job = *static_cast<DownloadJob*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A status line begins a new response. Without the reset, a length announced by a redirect
    // would be held against the response that follows it.
    job.announced.reset();
    const auto space = line.find(' ');
    // For "HTTP/1.1 200 OK" the space is at index 8, so the three characters from index 9 give
    // 200. A line without a space gives 0, which is not a success.
    job.status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    return size * n;
  }
  // The empty line ends the headers, so status and length are both known and a bad response can be
  // refused before its body is read.
  if (line.empty()) {
    if (job.status >= 300 && job.status < 400) return size * n;  // a redirect follows
    if (!successful(job)) {
      job.error = status_error(job);
      return 0;
    }
    if (job.announced && *job.announced > job.cap) {
      job.error = fmt::format("download {}: body announces {} bytes, cap is {}", job.url, *job.announced, job.cap);
      return 0;
    }
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  // Header names are case-insensitive, so the name is lowered before it is compared.
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (name == "content-length") {
    const std::string_view value = base::trim_ascii_whitespace(line.substr(colon + 1));
    std::uint64_t len = 0;
    bool digits = !value.empty();
    for (char c : value) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      // Saturates instead of wrapping around. Once len is UINT64_MAX it stays there, so an
      // absurdly long number still exceeds the cap rather than turning into a small one.
      len = len > (UINT64_MAX - 9) / 10 ? UINT64_MAX : len * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // A value that is no plain number is ignored here; on_body still enforces the cap on the bytes
    // that really arrive.
    if (digits) job.announced = len;
  }
  return size * n;
}

// Counts real bytes, since the announced length may be missing or untrue. Returning 0 for a chunk
// makes libcurl stop.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& job = *static_cast<DownloadJob*>(user);
  const std::string_view chunk(data, size * n);
  if (!successful(job)) {
    job.error = status_error(job);
    return 0;
  }
  if (job.sink) {
    // The first test keeps cap - chunk.size() from wrapping below zero. With a cap of 10 and 7
    // bytes received, a chunk of 3 passes (7 > 7 is false) and one of 4 is refused (7 > 6).
    if (chunk.size() > job.cap || job.received > job.cap - chunk.size()) {
      job.error = fmt::format("download {}: body exceeds the {}-byte cap", job.url, job.cap);
      return 0;
    }
    job.received += chunk.size();
    // The chunk is a view into libcurl's buffer and is valid only during this call, so a sink must
    // copy what it wants to keep. Its error text becomes the result of the download.
    if (auto taken = job.sink(chunk); !taken) {
      job.error = std::move(taken.error());
      return 0;
    }
    return size * n;
  }
  if (!append_within_cap(job.body, chunk, job.cap)) {
    job.error = fmt::format("download {}: body exceeds the {}-byte cap", job.url, job.cap);
    return 0;
  }
  return size * n;
}

// Also called while nothing arrives, so a stop is heard on a stalled transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& job = *static_cast<DownloadJob*>(user);
  // Zero lets the transfer go on; any other value makes libcurl abort it.
  if (!job.stopped || !job.stopped()) return 0;
  job.error = fmt::format("download {}: cancelled", job.url);
  return 1;
}

// Blocks until the transfer ends, so it is called through base::run_blocking. It moves error or
// body out of the job, which therefore serves for one run only.
std::expected<std::string, std::string> run_download(DownloadJob& job) {
  // A function-local static is initialised once even when several threads arrive together, so the
  // global set-up runs a single time. If it failed, each later download fails as well.
  static const bool global = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(global ? curl_easy_init() : nullptr, curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("cannot build http client: curl_easy_init failed"));
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, job.url.c_str());
  // Both the first address and the redirect targets are limited to these schemes, so a redirect
  // cannot lead to a local file, for example.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kDownloadTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &job);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &job);
  if (job.stopped) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &job);
    // libcurl calls the progress callback only when this option is switched off.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  const CURLcode rc = curl_easy_perform(c);
  // Looked at before rc: when a callback stops the transfer, libcurl reports just a general abort,
  // while job.error holds the real cause.
  if (!job.error.empty()) return std::unexpected(std::move(job.error));
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // A status line has been seen, so the connection worked and the failure came while the
    // response was being read.
    const bool sent = job.status != 0;
    if (sent) return std::unexpected(fmt::format("read body {}: {}", job.url, text));
    return std::unexpected(fmt::format("download {}: {}", job.url, text));
  }
  // A last 3xx that named nowhere to go (no Location) and sent no body ends here.
  if (!successful(job)) return std::unexpected(status_error(job));
  return std::move(job.body);
}

}  // namespace

// Returns all 42 bytes, key id included. The caller splits off the id at offset 2 and the raw key
// at offset 10.
std::expected<std::string, std::string> decode_update_key(std::string_view text) {
  auto bytes = base::crypto::base64_decode(base::trim_ascii_whitespace(text));
  if (!bytes) return std::unexpected(std::string("not base64"));
  if (bytes->size() != kKeyBytes) return std::unexpected(fmt::format("{} bytes, expected 42", bytes->size()));
  if ((*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D')) {
    return std::unexpected(std::string("not an Ed25519 minisign key"));
  }
  return std::move(*bytes);
}

// Returns the base64 text, not the decoded bytes; verify_signed_artifact decodes it again.
std::optional<std::string> embedded_update_key() {
  static const std::optional<std::string> key = []() -> std::optional<std::string> {
    std::string_view text = detail::builtin_update_key();
    // A non-blank variable replaces the built-in key completely. If its value does not decode, the
    // result is no key at all, not a return to the built-in one.
    if (const char* env = std::getenv("VREL_UPDATE_PUBKEY"); env != nullptr && !base::trim_ascii_whitespace(env).empty()) {
      text = env;
    }
    text = base::trim_ascii_whitespace(text);
    if (text.empty() || !decode_update_key(text)) return std::nullopt;
    return std::string(text);
  }();
  return key;
}

// An id shorter than 14 characters gives an empty view, not part of a stamp.
std::string_view build_timestamp(std::string_view build_id) {
  return build_id.size() >= 14 ? build_id.substr(0, 14) : std::string_view{};
}

// Order matters: the comment's contents are used only after both signatures hold, because until
// then anyone could have written them. The result is the artifact name and build id that were
// signed.
std::expected<SignedRelease, std::string> verify_signed_artifact(std::string_view public_key, std::string_view artifact,
                                                                 std::string_view signature,
                                                                 std::string_view expected_artifact,
                                                                 std::string_view running_build_id) {
  auto key = decode_update_key(public_key);
  if (!key) return std::unexpected("embedded public key invalid: " + key.error());
  auto sig = parse_signature(signature);
  if (!sig) return std::unexpected("invalid signature format: " + sig.error());

  const std::string_view key_id = std::string_view(*key).substr(2, 8);
  const std::string_view raw_key = std::string_view(*key).substr(10);
  // The key id only tells which key was used. A mismatch skips the costly checks and reports the
  // same error as a bad signature.
  bool valid = sig->key_id == key_id;
  if (valid) {
    std::optional<std::string> digest;
    // For "ED" the view is moved to digest, which is declared outside the inner block so that it
    // lives until the verification below.
    std::string_view message = artifact;
    if (sig->algorithm == "ED") {
      digest = blake2b512(artifact);
      valid = digest.has_value();
      if (digest) message = *digest;
    }
    // The first check ties the key to the file, the second ties the comment to that signature.
    // Without the second, a valid signature could be given another file's comment and so another
    // build id.
    valid = valid && ed25519_verify(raw_key, message, sig->signature) &&
            ed25519_verify(raw_key, sig->signature + sig->trusted_comment, sig->global_signature);
  }
  if (!valid) return std::unexpected(std::string("signature verification failed"));

  const std::string& comment = sig->trusted_comment;
  // Splits at the first "@": "tool@20250102030405-..." gives the artifact "tool" and the build id
  // after it.
  const auto at = comment.find('@');
  if (at == std::string::npos) {
    return std::unexpected(fmt::format("signature is not bound to a release (trusted comment {:?})", comment));
  }
  SignedRelease release{comment.substr(0, at), comment.substr(at + 1)};
  if (!is_build_id(release.build_id)) {
    return std::unexpected(fmt::format("signature binds no build id (trusted comment {:?})", comment));
  }
  // Refuses a correctly signed file of another kind, which would otherwise be installed as the
  // expected one.
  if (release.artifact != expected_artifact) {
    return std::unexpected(fmt::format("signature is for {}, not {}", release.artifact, expected_artifact));
  }
  // Fixed-width digits sort as text in order of time: "20250102..." is less than "20250103...". An
  // equal stamp is allowed, so the same build can be installed again.
  if (build_timestamp(release.build_id) < build_timestamp(running_build_id)) {
    return std::unexpected(fmt::format("downgrade refused: signed {} build {} is older than {}", expected_artifact,
                                       release.build_id, running_build_id));
  }
  return release;
}

// The environment variable wins, then the announced base, then the first controller URL. Only the
// last is rewritten: ws becomes http, wss becomes https, everything from "/ws/" on is cut and
// "/api/releases" is added. Without a controller URL there is no release endpoint.
std::optional<std::string> release_base_url(std::span<const std::string> controller_urls) {
  if (const char* env = std::getenv("VREL_CONTROLLER_RELEASE_URL"); env != nullptr && *env != '\0') {
    return std::string(trim_slashes(env));
  }
  if (auto announced = link::release_base()) return announced;
  if (controller_urls.empty() || controller_urls.front().empty()) return std::nullopt;
  std::string url = replace_all(controller_urls.front(), "wss://", "https://");
  url = replace_all(std::move(url), "ws://", "http://");
  if (const auto ws = url.find("/ws/"); ws != std::string::npos) url.resize(ws);
  return std::string(trim_slashes(url)) + "/api/releases";
}

// Appends the whole chunk or nothing, so a refused chunk leaves body as it was. Comparing against
// cap - chunk.size() avoids adding two sizes that might overflow.
bool append_within_cap(std::string& body, std::string_view chunk, std::size_t cap) {
  if (chunk.size() > cap || body.size() > cap - chunk.size()) return false;
  body.append(chunk);
  return true;
}

asio::awaitable<std::expected<std::string, std::string>> download_capped(std::string url, std::size_t cap) {
  // The closure shares ownership of the job, so the pointer given to the libcurl callbacks stays
  // valid for the whole transfer.
  auto job = std::make_shared<DownloadJob>();
  job->url = std::move(url);
  job->cap = cap;
  auto download = [job] { return run_download(*job); };
  co_return co_await base::run_blocking(std::move(download));
}

// Hands chunks to sink as they arrive instead of collecting them, and returns the number of bytes.
// A failure can come after the sink has already taken part of the body, so the caller has to
// discard that part.
asio::awaitable<std::expected<std::uint64_t, std::string>> download_capped_to(std::string url, std::size_t cap,
                                                                            DownloadSink sink, DownloadStopped stopped) {
  auto job = std::make_shared<DownloadJob>();
  job->url = std::move(url);
  job->cap = cap;
  job->sink = std::move(sink);
  job->stopped = std::move(stopped);
  auto download = [job]() -> std::expected<std::uint64_t, std::string> {
    auto done = run_download(*job);
    if (!done) return std::unexpected(std::move(done.error()));
    return job->received;
  };
  co_return co_await base::run_blocking(std::move(download));
}

}  // namespace quorvel::update
