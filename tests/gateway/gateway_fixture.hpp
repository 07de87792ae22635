// Shared pieces of the gateway tests: grants signed like the controller signs them, an
// identity folder, a runtime running the listener under test, and curl as the client.
#pragma once

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "identity/identity.hpp"
#include "support/process.hpp"
#include "support/test_ca.hpp"

namespace quorvel::gateway::testing_support {

// Builds a token of two base64url parts joined by a dot: the payload, then its HMAC-SHA256. The
// MAC covers the encoded payload text, not the raw JSON, so a verifier has to hash the part before
// the dot exactly as received.
inline std::string sign_grant(const std::string& payload_json, const std::string& key) {
  const std::string payload = base::crypto::base64url_encode(payload_json);
  return payload + "." + base::crypto::base64url_encode(base::crypto::hmac_sha256(key, payload));
}

// Wall-clock time since the epoch, because the expiry written into a grant is an absolute time;
// the steady clock used for waiting has no such meaning.
inline std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

inline std::string models_grant(const std::string& key, const std::string& source, const std::string& repo,
                                const std::string& revision, std::int64_t expires_in_ms = 60'000,
                                const std::string& dest = "node-dest") {
  // The current time is cast to signed before the offset is added, so a negative expires_in_ms
  // yields a grant that has already expired. With 60'000 the grant lasts one minute from this
  // call.
  nlohmann::ordered_json grant = {{"sourceNodeId", source}, {"destNodeId", dest}, {"kind", "models"},
                                  {"hfRepo", repo},         {"revision", revision},
                                  {"expiresAt", static_cast<std::int64_t>(now_ms()) + expires_in_ms}};
  return sign_grant(grant.dump(), key);
}

// Replaces an existing file and creates missing parent folders first, so callers can write into a
// folder that does not exist yet.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// An identity folder for worker `worker_id` with certificates of `ca`.
inline void write_identity(const std::filesystem::path& dir, const testing::TestCa& ca, const std::string& worker_id) {
  const auto client = ca.client_leaf(worker_id);
  identity::EnrollResponse reply;
  reply.worker_id = worker_id;
  reply.org_id = "org";
  reply.role = "worker";
  reply.certificate = client.cert_pem;
  reply.ca = ca.bundle_pem();
  reply.spki_pin = ca.root_pin();
  reply.not_after = testing::not_after_text(client.cert_pem);
  // A failed ASSERT returns from this helper only. The calling test is marked as failed but keeps
  // running unless it checks for the failure itself.
  ASSERT_TRUE(identity::persist_identity_in(dir, "127.0.0.1", 8443, client.key_pem, reply).has_value());
}

// The data gateway's files in that identity folder: a server leaf of `ca` and the data token.
inline void write_gateway_credentials(const std::filesystem::path& dir, const testing::TestCa& ca,
                                      const std::string& data_token) {
  const auto leaf = ca.server_leaf();
  // The intermediate is written along with the leaf so that a client holding only the root can
  // build the path to it.
  write_file(dir / "data_gateway_cert.pem", leaf.chain(testing::Chain::LeafIntermediate));
  write_file(dir / "data_gateway_key.pem", leaf.key_pem);
  // The file ends in a newline that is not part of the token.
  write_file(dir / "data_token", data_token + "\n");
}

// A node manifest whose cache disk `cache` is served to peers under the given limits.
inline std::string peer_serve_manifest(const std::filesystem::path& data_root, const std::filesystem::path& cache,
                                       bool enabled, bool rental, std::uint32_t sessions, std::uint32_t mibps) {
  // The brace depth decides the JSON shape: the extra level around hostPath makes cacheDisks an
  // array of one object, while peerServe is a plain object.
  nlohmann::ordered_json manifest = {
      {"image", "example/worker:1"},
      {"dataRoot", data_root.string()},
      {"cacheDisks", {{{"hostPath", cache.string()}}}},
      {"peerServe", {{"enabled", enabled}, {"aggregateMiBps", mibps}, {"maxSessions", sessions}}},
      {"externalRental", rental}};
  return manifest.dump();
}

// Polls `done` on the calling thread about every 20 ms, so the predicate may run many times and
// must tolerate that. The limit is checked only between calls; a predicate that blocks can overrun
// it.
inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a condition met during the final sleep still counts, and
  // a limit of zero still tests once.
  return done();
}

struct CurlResult {
  int exit_code = -1;
  int status = 0;
  std::string body;
  std::string headers;
};

// curl with `args`; the body goes to standard output, the status and headers are parsed.
inline CurlResult curl(std::vector<std::string> args, std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) {
  testing::ProcessOptions options;
  // Headers go to standard error to keep the body on standard output byte for byte; curl's own
  // error messages land among the headers. The 50 seconds stay below the default 60-second process
  // timeout, so curl gives up by itself and reports its own exit code.
  options.args = {"-sS", "--noproxy", "*", "-D", "/dev/stderr", "-o", "-", "--max-time", "50"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.timeout = timeout;
  const auto result = testing::run_process("/usr/bin/curl", options);
  CurlResult out;
  out.exit_code = result.exit_code;
  out.body = result.out;
  out.headers = result.err;
  // The last status line wins (100 Continue comes first).
  std::size_t at = 0;
  while ((at = out.headers.find("HTTP/", at)) != std::string::npos) {
    const auto space = out.headers.find(' ', at);
    if (space == std::string::npos) break;
    out.status = std::atoi(out.headers.c_str() + space + 1);
    // Moves past this match so the search advances. For a 100 head followed by a 200 head, status
    // becomes 100, then 200; with several URLs it is that of the last answer. Without any head it
    // stays 0.
    at = space;
  }
  return out;
}

// Looks the name up without regard to case but returns the value in its original case. A missing
// header and an empty one both give an empty string.
inline std::string header_value(const CurlResult& result, std::string name) {
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string lower = result.headers;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading newline ties the match to the start of a line, so "connection" does not match
  // inside "proxy-connection". Searching from the end picks the last answer when there were
  // several.
  const auto at = lower.rfind("\n" + name + ":");
  if (at == std::string::npos) return {};
  // Skips the newline, the name and the colon. Lowercasing keeps the length, so offsets found in
  // `lower` hold in the original headers too.
  auto start = at + name.size() + 2;
  while (start < lower.size() && lower[start] == ' ') ++start;
  const auto end = result.headers.find('\r', start);
  return result.headers.substr(start, end - start);
}

// nghttp's and h2load's figures of one run.
struct H2loadResult {
  // Figures stay zero when their line is absent from the output, so a run that broke early looks
  // like one with no requests; exit_code and output tell them apart.
  int exit_code = -1;
  std::uint64_t total = 0, succeeded = 0, failed = 0, errored = 0;
  std::uint64_t status_2xx = 0, status_4xx = 0, status_5xx = 0;
  std::uint64_t data_bytes = 0;
  std::string protocol;
  std::string output;
};

// Reads the digits directly in front of the first `suffix` at or after `from`: "800 2xx" with "
// 2xx" gives 800. A missing suffix and a suffix without digits before it both give 0.
inline std::uint64_t number_before(const std::string& text, const std::string& suffix, std::size_t from) {
  const auto at = text.find(suffix, from);
  if (at == std::string::npos) return 0;
  auto start = at;
  while (start > from && std::isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
  return start == at ? 0 : std::stoull(text.substr(start, at - start));
}

inline H2loadResult parse_h2load(int exit_code, std::string output) {
  H2loadResult r;
  r.exit_code = exit_code;
  if (const auto at = output.find("\nrequests: "); at != std::string::npos) {
    const auto end = output.find('\n', at + 1);
    // Cutting out the single line keeps words such as "total", which the traffic line also
    // contains, from matching elsewhere.
    const std::string line = output.substr(at + 1, end - at - 1);
    r.total = number_before(line, " total", 0);
    r.succeeded = number_before(line, " succeeded", 0);
    r.failed = number_before(line, " failed", 0);
    r.errored = number_before(line, " errored", 0);
  }
  if (const auto at = output.find("\nstatus codes: "); at != std::string::npos) {
    const auto end = output.find('\n', at + 1);
    const std::string line = output.substr(at + 1, end - at - 1);
    r.status_2xx = number_before(line, " 2xx", 0);
    r.status_4xx = number_before(line, " 4xx", 0);
    r.status_5xx = number_before(line, " 5xx", 0);
  }
  // "traffic: ... total, ... headers (space savings ...), 1.91MB (2000000) data"
  if (const auto at = output.find("\ntraffic: "); at != std::string::npos) {
    const auto end = output.find('\n', at + 1);
    const std::string line = output.substr(at + 1, end - at - 1);
    // Takes the exact count in parentheses rather than the rounded size before it: "1.91MB
    // (2000000) data" gives 2000000.
    r.data_bytes = number_before(line, ") data", 0);
  }
  if (const auto at = output.find("Application protocol: "); at != std::string::npos) {
    // 22 is the length of "Application protocol: " including its trailing space.
    const auto start = at + 22;
    r.protocol = output.substr(start, output.find('\n', start) - start);
  }
  // Moved only here, after every search above has read the text.
  r.output = std::move(output);
  return r;
}

// h2load with `args` (the URL last); it verifies no certificate.
inline H2loadResult h2load(std::vector<std::string> args) {
  testing::ProcessOptions options;
  options.args = std::move(args);
  options.timeout = std::chrono::minutes(3);
  const auto result = testing::run_process("/usr/bin/h2load", options);
  // Both streams are parsed as one text and kept in `output`, so a failed expectation can print
  // everything the tool said.
  return parse_h2load(result.exit_code, result.out + result.err);
}

// nghttp with `args`: HTTP/2 over TLS for https, prior knowledge for http.
inline testing::ProcessResult nghttp(std::vector<std::string> args) {
  testing::ProcessOptions options;
  options.args = std::move(args);
  options.timeout = std::chrono::seconds(60);
  return testing::run_process("/usr/bin/nghttp", options);
}

}  // namespace quorvel::gateway::testing_support
