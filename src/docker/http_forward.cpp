// "cmd:health_check" and "cmd:http_forward" over libcurl, run on the blocking pool. Redirects
// are followed here, not by curl, so every hop passes the forward policy and each request
// goes to the canonical host that was checked.
#include "docker/http_forward.hpp"
#include "base/ascii.hpp"
#include "base/async_time.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <atomic>
#include <cctype>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url.hpp>
#include <fmt/format.h>

#include "base/async_sync.hpp"
#include "base/curl_callbacks.hpp"
#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "docker/container_commands.hpp"
#include "base/utf8.hpp"

namespace quorvel::docker {
namespace {

using core::CommandError;
using core::CommandResult;
namespace urls = boost::urls;

// One IPv4 part: decimal, octal (leading 0) or hex (0x); nullopt when not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Only a bare "0x" gets here empty, and it counts as 0; a single "0" was left as decimal.
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    // A hex letter is worth 10 or more, so only base 16 takes it.
    const int d = base::crypto::hex_digit_value(c);
    // This also refuses 8 and 9 in an octal part: "010" is 8, but "08" is not a number.
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * radix + d;
    // Stopping here keeps a long run of digits from wrapping round to a small, valid-looking
    // value. The result is still above the 32-bit range, so the caller's range checks refuse it.
    if (v > 0xFFFFFFFFFFull) return std::uint64_t{0xFFFFFFFFFFull};  // far past any valid part
  }
  return v;
}

std::string ipv4_text(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

// Accepts only the dotted form with four decimal parts, so other spellings must go through
// `canonical_url_host` first. The result is in host order with the first octet in the top byte,
// which the shifts in `classify` rely on.
std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(host).c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

struct HostClass {
  bool link_local = false;
  bool loopback = false;
  bool literal = false;
};

// Expects a canonical host without brackets. A name is not resolved here and leaves every flag
// false.
HostClass classify(std::string_view host) {
  HostClass c;
  if (auto v4 = parse_ipv4(host)) {
    c.literal = true;
    c.link_local = (*v4 >> 16) == 0xA9FE;
    c.loopback = (*v4 >> 24) == 127;
    return c;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, std::string(host).c_str(), &a6) == 1) {
    c.literal = true;
    // The mask keeps the top two bits of the second byte, so the test covers fe80::/10, that is
    // fe80 to febf.
    c.link_local = a6.s6_addr[0] == 0xFE && (a6.s6_addr[1] & 0xC0) == 0x80;
    c.loopback = IN6_IS_ADDR_LOOPBACK(&a6);
  }
  return c;
}

// `canonical_url_host` returns IPv6 without brackets. They must come back before a port is added,
// or "::1" and port 80 would run together as "::1:80".
std::string with_brackets(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

using base::sleep_for;

// ---- one HTTP exchange ----

struct Exchange {
  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Limits the whole transfer, from connecting to the last body byte.
  long timeout_ms = 5000;
  bool read_body = true;
  // http_proxy, https_proxy, all_proxy and no_proxy as curl reads them; off, the request
  // always goes straight to its target.
  bool proxy_from_environment = false;
};

// `client` means no curl handle could be had, `send` a failure before the response head was
// complete, `body` one after it, and `cap` a body over the size limit. `status` stays 0 when no
// response arrived.
struct ExchangeOutcome {
  enum class Failure : std::uint8_t { none, client, send, body, cap };
  Failure failure = Failure::none;
  std::string error;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Shared by the waiting coroutine and the pool thread. The request is filled in before the job is
// posted and the outcome is read after `done`; `cancelled` is atomic because the caller sets it
// while the transfer may be running.
struct ExchangeJob {
  Exchange request;
  ExchangeOutcome outcome;
  std::atomic<bool> cancelled{false};
  bool headers_done = false;
  bool cap_exceeded = false;
  base::Notify done;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& job = *static_cast<ExchangeJob*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // One transfer can bring several heads, such as an interim 100 before the final 200. Each status
  // line starts afresh, so only the last head's fields are kept.
  if (line.starts_with("HTTP/")) {
    job.outcome.headers.clear();
    job.headers_done = false;
    return size * n;
  }
  if (line.empty()) {
    job.headers_done = true;
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name = base::ascii_lowercase(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (name == "content-length") {
    std::uint64_t len = 0;
    bool digits = !value.empty();
    for (char c : value) {
      if (c < '0' || c > '9') { digits = false; break; }
      // Once the length is over the cap no more digits are added, so a very long number cannot
      // overflow.
      len = len > kForwardBodyCap ? len : len * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Refuses a body declared too large before any of it is read. Returning 0 makes curl abort,
    // and `cap_exceeded` tells `run_exchange` why.
    if (digits && len > kForwardBodyCap && job.request.read_body) {
      job.cap_exceeded = true;
      return 0;
    }
  }
  job.outcome.headers.emplace_back(std::move(name), std::string(value));
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& job = *static_cast<ExchangeJob*>(user);
  // Taking fewer bytes than offered makes curl stop with a write error, which `run_exchange`
  // accepts as success when only the status was wanted.
  if (!job.request.read_body) return 0;  // the status is all that is wanted
  // Needed besides the Content-Length test, because a chunked response declares no length. The sum
  // is tested before appending, so the stored body never passes the cap.
  if (job.outcome.body.size() + size * n > kForwardBodyCap) {
    job.cap_exceeded = true;
    return 0;
  }
  job.outcome.body.append(data, size * n);
  return size * n;
}

// A nonzero return makes curl abort the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<ExchangeJob*>(user)->cancelled.load() ? 1 : 0;
}

void run_exchange(ExchangeJob& job) {
  // The static runs curl's global initialisation once, even when several pool threads arrive
  // together. If it failed, every exchange reports a `client` failure.
  static const bool global = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  auto& out = job.outcome;
  CURL* curl = global ? curl_easy_init() : nullptr;
  if (curl == nullptr) {
    out.failure = ExchangeOutcome::Failure::client;
    out.error = "could not create the HTTP client";
    return;
  }
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : job.request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // curl would otherwise add headers of its own to a body-carrying request.
  if (job.request.body) headers = curl_slist_append(headers, "Expect:");
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, job.request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect has to come back to the caller as an ordinary response, so that its target can be
  // checked before anything is sent there.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // The pattern "*" matches every host, which turns off any proxy named in the environment.
  if (!job.request.proxy_from_environment) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Curl must not use signals for its time-outs here, since the transfer runs on a pool thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, job.request.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, job.request.method.c_str());
  // CUSTOMREQUEST changes only the method's name; without NOBODY curl would wait for a body that a
  // HEAD response does not carry.
  if (job.request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (job.request.body) {
    // Curl keeps this pointer without copying the data, so the body must live until the transfer
    // ends; the job holds it. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, job.request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(job.request.body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  base::route_transfer_callbacks(curl, on_header, on_body, on_progress, &job);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  // Tested first, because going over the cap also ends the transfer with a curl error and would
  // otherwise be reported as a broken one.
  if (job.cap_exceeded) {
    out.failure = ExchangeOutcome::Failure::cap;
  } else if (rc == CURLE_WRITE_ERROR && !job.request.read_body && out.status > 0) {
    // Stopped on purpose after the head.
  } else if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') text += std::string(": ") + errbuf;
    // A finished head means the request got through and the body broke off.
    out.failure = job.headers_done ? ExchangeOutcome::Failure::body : ExchangeOutcome::Failure::send;
    out.error = std::move(text);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

// Runs the exchange on the blocking pool; a cancelled caller makes curl give up at its next
// progress check instead of holding the command until the transfer's own time-out.
asio::awaitable<ExchangeOutcome> exchange(Exchange request) {
  // Shared ownership lets the pool thread finish its transfer after a cancelled caller has gone.
  auto job = std::make_shared<ExchangeJob>();
  job->request = std::move(request);
  asio::post(base::blocking_pool(), [job] {
    run_exchange(*job);
    job->done.notify_one();
  });
  try {
    co_await job->done.notified();
  } catch (...) {
    job->cancelled = true;
    throw;
  }
  // The outcome can be moved without a lock, because the pool thread notifies only after
  // `run_exchange` has returned.
  co_return std::move(job->outcome);
}

// Allows letters, digits and the listed marks. Spaces, colons and line breaks are refused, so a
// method or header name cannot spill into the rest of its line.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
      return false;
  return true;
}

// Tab and bytes from 0x80 up are allowed. Carriage return and line feed are refused, since they
// would end the header and start another.
bool is_header_value(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Stricter than `is_header_value`: bytes from 0x80 up fail too. It filters the response headers
// copied into the reply.
bool visible_value(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
  return true;
}

}  // namespace

std::expected<std::string, std::string> canonical_url_host(std::string_view raw) {
  if (raw.starts_with("[")) {
    if (!raw.ends_with("]")) return std::unexpected(std::string("invalid IPv6 address"));
    const std::string inner(raw.substr(1, raw.size() - 2));
    in6_addr a6{};
    if (::inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return std::unexpected(std::string("invalid IPv6 address"));
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      std::uint32_t v4 = (std::uint32_t{a6.s6_addr[12]} << 24) | (std::uint32_t{a6.s6_addr[13]} << 16) |
                         (std::uint32_t{a6.s6_addr[14]} << 8) | a6.s6_addr[15];
      return ipv4_text(v4);
    }
    // Writing the parsed bytes back gives one text per address: "[0:0:0:0:0:0:0:1]" and "[::1]"
    // both become "::1".
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &a6, text, sizeof text);
    return std::string(text);
  }
  auto decoded = urls::make_pct_string_view(raw);
  if (!decoded) return std::unexpected(std::string("invalid host"));
  // Decoding comes before the character test below, so an encoded "%2F" is seen as "/" and
  // refused, and "%31" takes part in the number test as "1".
  std::string host = base::ascii_lowercase(decoded->decode());
  if (host.empty()) return std::unexpected(std::string("empty host"));
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos)
      return std::unexpected(std::string("invalid domain character"));
  // A host whose last label is a number is an IPv4 address in one of its spellings.
  std::vector<std::string_view> parts;
  std::string_view rest = host;
  for (;;) {
    const auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // One trailing dot is ignored when looking for an address, so "127.0.0.1." still counts as one.
  // A name keeps its dot, because `host` itself is returned.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.back();
  const bool numeric_last = !last.empty() && (last.find_first_not_of("0123456789") == std::string_view::npos ||
                                              ((last.starts_with("0x") || last.starts_with("0X")) &&
                                               last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos));
  if (!numeric_last) return host;
  if (parts.size() > 4) return std::unexpected(std::string("invalid IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    // An empty part, as in "1..2", is not a number and fails here.
    auto n = ipv4_number(p);
    if (!n) return std::unexpected(std::string("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(std::string("invalid IPv4 address"));
  // The last number fills all the bytes the earlier parts leave: 8 bits after three parts, 32 when
  // it stands alone. So "2130706433" is 127.0.0.1.
  const std::size_t tail_bits = 8 * (5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << tail_bits)) return std::unexpected(std::string("invalid IPv4 address"));
  std::uint64_t v4 = numbers.back();
  // Each earlier part takes its byte from the top. "10.1.256" is 10 << 24 plus 1 << 16 plus 256,
  // which gives 10.1.1.0.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v4 += numbers[i] << (8 * (3 - i));
  return ipv4_text(static_cast<std::uint32_t>(v4));
}

std::expected<CheckedUrl, std::string> check_http_forward_url(std::string_view text,
                                                              const std::vector<ForwardHostEntry>& allow_list) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::unexpected(fmt::format("http_forward: invalid URL {}: {}", text, parsed.error().message()));
  const urls::url_view& u = *parsed;
  const std::string scheme = base::ascii_lowercase(u.scheme());
  if (scheme != "http" && scheme != "https")
    return std::unexpected(fmt::format("http_forward: scheme {} is not allowed (http/https only)", scheme));
  if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected(std::string("http_forward: URL has no host"));
  // The URL parser takes what follows an IP literal's "]" as a path ("[::1]80:/"); glued back
  // after the port such a path would send the request to another port than the one checked.
  if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/'))
    return std::unexpected(fmt::format("http_forward: invalid URL {}: invalid authority", text));
  auto host = canonical_url_host(u.encoded_host());
  if (!host) return std::unexpected(fmt::format("http_forward: invalid URL {}: {}", text, host.error()));
  std::uint16_t port = scheme == "http" ? 80 : 443;
  if (u.has_port() && !u.port().empty()) {
    const auto p = u.port();
    // The five-digit limit and the digit test run first, so `std::stoul` gets only text it can
    // convert; 65535 passes and 65536 does not.
    if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string_view::npos || std::stoul(std::string(p)) > 65535)
      return std::unexpected(fmt::format("http_forward: invalid URL {}: invalid port", text));
    port = static_cast<std::uint16_t>(std::stoul(std::string(p)));
  }
  CheckedUrl checked;
  checked.host = *host;
  checked.port = port;
  // The port is always written out, even a default one, and a fragment is dropped because it is
  // not part of a request.
  std::string rebuilt = scheme + "://";
  if (u.has_userinfo()) rebuilt += std::string(u.encoded_userinfo()) + "@";
  rebuilt += with_brackets(*host) + ":" + std::to_string(port);
  rebuilt += u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) rebuilt += "?" + std::string(u.encoded_query());
  checked.url = std::move(rebuilt);

  const HostClass c = classify(*host);
  // Must stay ahead of the allow-list loop, so that no entry can open a link-local address.
  if (c.link_local) return std::unexpected(fmt::format("http_forward: link-local address {} is never an allowed target", *host));
  // This machine needs no allow-list entry, whatever the port.
  if (c.loopback || *host == "localhost") return checked;
  for (const auto& entry : allow_list) {
    auto entry_host = canonical_url_host(entry.host.find(':') != std::string::npos ? "[" + entry.host + "]" : entry.host);
    const std::string& compare = entry_host ? *entry_host : entry.host;
    if (compare == *host && (!entry.port || *entry.port == port)) return checked;
  }
  return std::unexpected(fmt::format(
      "http_forward: host {} is not allowed — add it to VREL_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)", *host));
}

asio::awaitable<CommandResult> run_health_check(HealthCheckPayload payload) {
  // The target is always this host; a path that does not start the request target could
  // turn it into another authority.
  if (!payload.path.starts_with("/")) co_return std::unexpected(CommandError::bad_payload("path must start with \"/\""));
  // Set once before the first attempt, so the time limit covers all attempts and the pauses
  // between them.
  const auto deadline = saturating_deadline_ms(payload.timeout_ms);
  Exchange request;
  request.url = fmt::format("http://127.0.0.1:{}{}", payload.port, payload.path);
  request.timeout_ms = 5000;
  request.read_body = false;
  for (;;) {
    Exchange attempt = request;
    ExchangeOutcome outcome = co_await exchange(std::move(attempt));
    // A missing client ends the check at once, while a refused connection or a status outside 2xx
    // leads to another attempt.
    if (outcome.failure == ExchangeOutcome::Failure::client)
      co_return std::unexpected(CommandError::failed("http client: " + outcome.error));
    // Redirects are not followed: a 3xx is not healthy.
    if (outcome.status >= 200 && outcome.status <= 299) co_return Json(nullptr);
    // Tested after an attempt, so at least one is made even with a limit of 0. The check can
    // outlast its limit: with 7000 ms and refusals that come at once, attempts start at about 0, 5
    // and 10 seconds, and the third one reports the time-out.
    if (std::chrono::steady_clock::now() >= deadline)
      co_return std::unexpected(CommandError::failed(
          fmt::format("health check on port {}{} timed out after {}ms", payload.port, payload.path, payload.timeout_ms)));
    co_await sleep_for(std::chrono::seconds(5));
  }
}

// Validates the URL, method and headers before anything is sent, then makes one exchange per hop
// until a response is not a redirect to follow. An error status such as 404 or 500 is still a
// successful command and is reported in the reply.
asio::awaitable<CommandResult> run_http_forward(HttpForwardPayload payload, std::vector<ForwardHostEntry> allow_list) {
  auto checked = check_http_forward_url(payload.url, allow_list);
  if (!checked) co_return std::unexpected(CommandError::bad_payload(checked.error()));
  if (!is_token(payload.method)) co_return std::unexpected(CommandError::bad_payload("method: invalid HTTP method"));
  Exchange request;
  for (const auto& [name, value] : payload.headers) {
    if (!is_token(name)) co_return std::unexpected(CommandError::bad_payload(fmt::format("header name {}: invalid HTTP header name", name)));
    if (!is_header_value(value))
      co_return std::unexpected(CommandError::bad_payload(fmt::format("header value {}: failed to parse header value", name)));
    request.headers.emplace_back(name, value);
  }
  request.method = payload.method;
  // For other methods the payload's body is left out. The comparison is case-sensitive, so "post"
  // sends none.
  if (payload.method == "POST" || payload.method == "PUT" || payload.method == "PATCH") request.body = payload.body;
  request.timeout_ms = 300000;
  request.url = checked->url;
  // Like the worker's other outbound clients; the policy above judged the target itself.
  request.proxy_from_environment = true;
  // One deadline for the whole chain: if the first hop takes 100 seconds, about 200 are left for
  // the rest.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  int visited = 1;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    Exchange attempt = request;
    // At least 1 ms, because curl takes a time-out of 0 to mean no limit.
    attempt.timeout_ms = std::max<long>(1, static_cast<long>(left.count()));
    ExchangeOutcome outcome = co_await exchange(std::move(attempt));
    using F = ExchangeOutcome::Failure;
    if (outcome.failure == F::client) co_return std::unexpected(CommandError::failed("http client: " + outcome.error));
    if (outcome.failure == F::cap)
      co_return std::unexpected(CommandError::failed(fmt::format("http_forward: response body exceeds the {}-byte cap", kForwardBodyCap)));
    if (outcome.failure == F::send) co_return std::unexpected(CommandError::failed("http_forward: " + outcome.error));
    if (outcome.failure == F::body) co_return std::unexpected(CommandError::failed("http_forward body: " + outcome.error));
    const bool redirect = outcome.status == 301 || outcome.status == 302 || outcome.status == 303 ||
                          outcome.status == 307 || outcome.status == 308;
    std::optional<std::string> location;
    for (const auto& [k, v] : outcome.headers)
      if (k == "location") location = v;
    // A redirect status without a Location header is returned to the caller like any other
    // response.
    if (redirect && location) {
      auto fail_redirect = [&](const std::string& why) {
        return CommandResult(std::unexpected(CommandError::failed(
            fmt::format("http_forward: error following redirect for url ({}): {}", request.url, why))));
      };
      // `visited` includes the first request, hence the 1 added to the limit.
      if (visited >= 1 + kForwardRedirectLimit)
        co_return fail_redirect(fmt::format("http_forward: more than {} redirects", kForwardRedirectLimit));
      auto base_url = urls::parse_uri(request.url);
      auto ref = urls::parse_uri_reference(*location);
      std::string target;
      if (base_url && ref) {
        urls::url resolved;
        if (urls::resolve(*base_url, *ref, resolved)) target = std::string(resolved.buffer());
      }
      if (target.empty()) target = *location;
      // Every hop passes the full policy again, so an allowed host cannot redirect the request to
      // a URL the policy refuses.
      auto next = check_http_forward_url(target, allow_list);
      if (!next) co_return fail_redirect("redirect refused: " + next.error());
      ++visited;
      request.url = next->url;
      // After 303 any method becomes GET, after 301 or 302 only POST does; 307 and 308 repeat the
      // method and body unchanged.
      if (outcome.status == 303 || ((outcome.status == 301 || outcome.status == 302) && request.method == "POST")) {
        request.method = "GET";
        request.body.reset();
      }
      continue;
    }
    // Header names were lower-cased on arrival. When a name occurs more than once, the last
    // visible value replaces the earlier ones.
    Json headers = Json::object();
    for (const auto& [k, v] : outcome.headers)
      if (visible_value(v)) headers[k] = v;
    Json reply = Json::object();
    reply["status"] = outcome.status;
    reply["headers"] = std::move(headers);
    reply["body"] = base::utf8_lossy(outcome.body);
    co_return reply;
  }
}

}  // namespace quorvel::docker
