// devcontroller: a controller for trying the worker by hand on one machine. It makes a
// throw-away certificate authority, prints an enrollment token for it, enrolls workers
// ("/enroll"), renews their certificates ("/renew"), accepts their WebSocket, prints what
// they send and can send one command once a worker registered.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "support/test_ca.hpp"
#include "support/test_controller.hpp"

namespace {

using Json = nlohmann::ordered_json;
using quorvel::testing::HttpRequest;
using quorvel::testing::HttpResponse;
using namespace std::chrono_literals;

// Held as a view over a whole string literal, so the byte after its end is the terminating zero;
// main() relies on that when it passes data() to fputs.
constexpr std::string_view kUsage = R"(usage: devcontroller [options]

A controller for trying gpu-quorvel-worker by hand on this machine. It listens on
127.0.0.1 only, makes a new certificate authority at every start and prints an
enrollment token for it:

  gpu-quorvel-worker enroll --controller <printed controller URL> --token-stdin

then start the daemon with VREL_CONTROLLER_URLS set to the same URL.

Options:
  --port N              TCP port on 127.0.0.1 (default 0: any free port)
  --command TYPE        send this command (e.g. cmd:host_status) once a worker
                        registered, and print its answer
  --payload JSON        payload of that command (default {})
  --exit-after-reply    end after the answer; exit status 0 then
  --timeout SECONDS     with --command: give up after this long without an answer,
                        exit status 1 (default 0: wait for ever)
  --cert-lifetime SECONDS
                        lifetime of the worker certificates it signs
                        (default 7776000, 90 days)
  --org ID              organisation given to enrolled workers (default dev-org)
  --role ROLE           role given to enrolled workers (default worker)
  --help                this text

Every line it prints starts with "[devctl] ". The token is a secret of this run
only; the authority and its keys live in memory and die with the process.
)";

// Result of parse_options(), and the defaults for whatever the command line leaves out. payload,
// exit_after_reply and timeout only take effect in run() when command is set.
struct Options {
  std::uint16_t port = 0;
  std::optional<std::string> command;
  Json payload = Json::object();
  bool exit_after_reply = false;
  std::chrono::seconds timeout{0};
  std::chrono::seconds cert_lifetime{7776000};
  std::string org = "dev-org";
  std::string role = "worker";
};

// Guards stdout in say(), which is called from the request handlers as well as from the loop in
// run(). Without it the prefix, text and newline of two lines could interleave.
std::mutex g_print_lock;

// One whole line per call, flushed at once so a script reading the output sees it.
void say(std::string_view line) {
  std::lock_guard lock(g_print_lock);
  std::fwrite("[devctl] ", 1, 9, stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Strict decimal parser: no sign, blank, hex or trailing text, and nullopt on anything else,
// including empty text or a value above max.
std::optional<unsigned long long> parse_unsigned(std::string_view text, unsigned long long max) {
  // The 19 digit cap comes before the arithmetic so that it cannot wrap: the largest 19 digit
  // number, 9999999999999999999, still fits in 64 unsigned bits, while 20 digits might not.
  // Leading zeros count towards the cap.
  if (text.empty() || text.size() > 19) return std::nullopt;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// Options as "--name value" or "--name=value"; anything unknown is refused.
std::optional<Options> parse_options(int argc, char** argv, std::string& error, bool& help) {
  Options options;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    // Splits at the first '=' only, so "--payload={"a":"b=c"}" gives the name "--payload" and
    // keeps the second '=' in the value. Arguments not starting with "--" stay whole and end up as
    // unknown options.
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Yields the inline value if there is one, otherwise consumes the next argument by advancing
    // the loop's own index i. That argument is taken as it stands, even if it begins with "--".
    // Call it once per option, since a second call would swallow another argument.
    auto value = [&]() -> std::optional<std::string> {
      if (inline_value) return inline_value;
      if (i + 1 >= args.size()) {
        error = name + " needs a value";
        return std::nullopt;
      }
      return args[++i];
    };
    // For switches without a value: "--exit-after-reply=1" is refused instead of having its value
    // silently dropped.
    auto bare = [&]() {
      if (inline_value) error = name + " takes no value";
      return !inline_value;
    };
    if (name == "--help" || name == "-h") {
      help = true;
      return options;
    } else if (name == "--exit-after-reply") {
      if (!bare()) return std::nullopt;
      options.exit_after_reply = true;
    } else if (name == "--port" || name == "--timeout" || name == "--cert-lifetime") {
      auto text = value();
      if (!text) return std::nullopt;
      // The upper limit for durations is 100 years, 3153600000 seconds. In nanoseconds that is
      // about 3.15e18, below the signed 64-bit limit of about 9.22e18, so adding it to the current
      // time or comparing it with an elapsed time does not overflow.
      const unsigned long long max = name == "--port" ? 65535 : 100ULL * 365 * 86400;
      auto number = parse_unsigned(*text, max);
      // Zero is meaningful for the other two options (any free port, no time limit) but would make
      // a certificate that expires the moment it is signed.
      if (!number || (name == "--cert-lifetime" && *number == 0)) {
        error = fmt::format("{}: not a valid number: {}", name, *text);
        return std::nullopt;
      }
      if (name == "--port") options.port = static_cast<std::uint16_t>(*number);
      if (name == "--timeout") options.timeout = std::chrono::seconds(*number);
      if (name == "--cert-lifetime") options.cert_lifetime = std::chrono::seconds(*number);
    } else if (name == "--command") {
      auto text = value();
      if (!text) return std::nullopt;
      if (text->empty()) {
        error = "--command needs a message type";
        return std::nullopt;
      }
      options.command = *text;
    } else if (name == "--payload") {
      auto text = value();
      if (!text) return std::nullopt;
      // With exceptions turned off, a syntax error comes back as a discarded value, which the next
      // test catches. Any valid JSON is accepted here, not only an object.
      options.payload = Json::parse(*text, nullptr, false);
      if (options.payload.is_discarded()) {
        error = "--payload is not JSON";
        return std::nullopt;
      }
    } else if (name == "--org" || name == "--role") {
      auto text = value();
      if (!text) return std::nullopt;
      (name == "--org" ? options.org : options.role) = *text;
    } else {
      error = "unknown option " + args[i];
      return std::nullopt;
    }
  }
  return options;
}

// Gathers the differences of all bytes instead of returning at the first one, so for equal lengths
// the time taken does not show how many leading characters were right.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Shared exit for the refusals of both routes: prints the reason locally and sends the same text
// to the client as {"error": ...}. The print has to come first because text is moved into the body
// afterwards.
HttpResponse refuse(int status, std::string_view path, std::string text) {
  say(fmt::format("{} refused ({}): {}", path, status, text));
  Json body = Json::object();
  body["error"] = std::move(text);
  return HttpResponse::json(status, body);
}

// The JSON object of a request body with the named text members present, or why not.
std::optional<Json> request_object(const HttpRequest& request, std::initializer_list<std::string_view> members,
                                   std::string& error) {
  Json body = Json::parse(request.body, nullptr, false);
  // Covers malformed JSON too: the parse then yields a discarded value, which is not an object.
  if (!body.is_object()) {
    error = "body is not a JSON object";
    return std::nullopt;
  }
  for (std::string_view member : members) {
    auto it = body.find(member);
    // The handlers fetch these members as strings without testing again, and nlohmann would throw
    // on another type, so each member a handler reads must be named in its list.
    if (it == body.end() || !it->is_string()) {
      error = fmt::format("\"{}\" missing or not a string", member);
      return std::nullopt;
    }
  }
  return body;
}

// State behind the two HTTP routes: the authority, the token and the worker ids given out so far.
// All but the id map is const after construction, so mu_ only has to protect workers_.
class DevController {
 public:
  // The token joins a fixed prefix, 32 random bytes in base64url and the pin of the root
  // certificate. It is built from ca_, so ca_ must stay declared before token_: members are
  // initialised in declaration order, whatever the order written here.
  explicit DevController(const Options& options)
      : options_(options),
        token_("gq_enroll_" + quorvel::base::crypto::base64url_encode(quorvel::base::crypto::random_bytes(32)) + "_" +
               ca_.root_pin()) {}

  std::string_view token() const { return token_; }

  quorvel::testing::TestControllerOptions controller_options() const {
    quorvel::testing::TestControllerOptions out;
    const quorvel::testing::Issued leaf = ca_.server_leaf();
    out.server = {leaf.chain(quorvel::testing::Chain::LeafIntermediateRoot), leaf.key_pem};
    // The authority that signs the workers' certificates is also the one given for checking client
    // certificates, so what enroll() and renew() issue can be presented on later connections.
    out.client_ca_pem = ca_.bundle_pem();
    out.client_certs = quorvel::testing::ClientCertMode::Verify;
    out.port = options_.port;
    return out;
  }

  // POST /enroll: {"csr", "token", "installation_id"} in, the new identity out.
  HttpResponse enroll(const HttpRequest& request) {
    std::string error;
    auto body = request_object(request, {"csr", "token", "installation_id"}, error);
    if (!body) return refuse(400, "/enroll", error);
    // Checked before an id is assigned or anything is signed, so a request with a wrong token
    // leaves no trace in workers_.
    if (!same_secret((*body)["token"].get_ref<const std::string&>(), token_))
      return refuse(401, "/enroll", "enrollment token not issued by this controller");
    const std::string installation = (*body)["installation_id"].get<std::string>();
    // The id is stored before the certificate request is examined. If signing fails, a second
    // attempt from the same installation gets the same id.
    const std::string worker_id = worker_for(installation);

    auto signed_cert = sign((*body)["csr"].get_ref<const std::string&>(), worker_id);
    if (!signed_cert) return refuse(400, "/enroll", "certificate request refused: " + signed_cert.error());
    const std::string not_after = quorvel::testing::not_after_text(*signed_cert);

    Json reply = Json::object();
    reply["worker_id"] = worker_id;
    reply["org_id"] = options_.org;
    reply["role"] = options_.role;
    reply["certificate"] = *signed_cert;
    reply["ca"] = ca_.root_pem();
    reply["spki_pin"] = ca_.root_pin();
    reply["not_after"] = not_after;
    say(fmt::format("/enroll: installation {} enrolled as worker {} (certificate until {})", installation,
                    worker_id, not_after));
    return HttpResponse::json(201, reply);
  }

  // POST /renew over the worker's own certificate: {"csr"} in, {"certificate", "not_after"} out.
  HttpResponse renew(const HttpRequest& request) {
    // The certificate is demanded here, not left to the handshake, because /enroll is served on
    // the same port to workers that have none yet.
    if (request.client_cert_pem.empty()) return refuse(401, "/renew", "no client certificate presented");
    // The identity comes from the presented certificate and not from the body, so a worker can
    // only renew under the name it already holds.
    const std::string worker_id = quorvel::testing::subject_common_name(request.client_cert_pem);
    if (worker_id.empty()) return refuse(401, "/renew", "client certificate names no worker");
    std::string error;
    auto body = request_object(request, {"csr"}, error);
    if (!body) return refuse(400, "/renew", error);
    auto signed_cert = sign((*body)["csr"].get_ref<const std::string&>(), worker_id);
    if (!signed_cert) return refuse(400, "/renew", "certificate request refused: " + signed_cert.error());
    Json reply = Json::object();
    reply["certificate"] = *signed_cert;
    reply["not_after"] = quorvel::testing::not_after_text(*signed_cert);
    say(fmt::format("/renew: worker {} renewed (certificate until {})", worker_id,
                    reply["not_after"].get_ref<const std::string&>()));
    return HttpResponse::json(200, reply);
  }

 private:
  // The same machine keeps its worker id when it enrolls again during this run.
  std::string worker_for(const std::string& installation) {
    // Lookup and insertion happen under one lock, so two simultaneous enrollments of a new
    // installation cannot end up with different ids. The id is returned as a copy, made before the
    // lock is released.
    std::lock_guard lock(mu_);
    // An existing entry is left untouched; a new one starts as an empty string and is filled in
    // just below, still under the lock.
    auto [it, added] = workers_.try_emplace(installation);
    if (added) it->second = quorvel::base::crypto::random_uuid_v4();
    return it->second;
  }

  // Used by both routes. The common name is supplied by the caller, and the lifetime counts from
  // the moment of signing, so a renewal gets the full period again.
  std::expected<std::string, std::string> sign(std::string_view csr, const std::string& worker_id) const {
    quorvel::testing::CsrSigning signing;
    signing.common_name = worker_id;
    signing.not_after = std::chrono::system_clock::now() + options_.cert_lifetime;
    return ca_.sign_csr(csr, signing);
  }

  const Options options_;
  const quorvel::testing::TestCa ca_;
  const std::string token_;
  std::mutex mu_;
  std::map<std::string, std::string> workers_;
};

// "key=value" for the payload's members, shortened: enough to tell messages apart.
std::string summary(const quorvel::testing::RecordedMessage& message) {
  if (message.json.is_null()) return fmt::format("(not JSON, {} bytes)", message.text.size());
  auto payload = message.json.find("payload");
  // nlohmann's find() returns end() for a value that is not an object, so a bare array or number
  // also lands here.
  if (payload == message.json.end()) return "(no payload)";
  if (!payload->is_object()) return payload->dump().substr(0, 120);
  std::string out;
  for (const auto& [key, value] : payload->items()) {
    // Tested before a member is added, not after: with 150 characters collected, one more member
    // is still written in full, so the result can run somewhat past 160.
    if (out.size() > 160) {
      out += " ...";
      break;
    }
    if (!out.empty()) out += ' ';
    out += key;
    // Containers show only their size: an array of three becomes "key[3]" and an object with two
    // members "key{2}".
    if (value.is_array()) {
      out += fmt::format("[{}]", value.size());
    } else if (value.is_object()) {
      out += fmt::format("{{{}}}", value.size());
    } else {
      std::string text = value.is_string() ? value.get<std::string>() : value.dump();
      // 37 characters plus the three dots make 40, so a shortened value is no longer than the
      // longest one shown whole.
      if (text.size() > 40) text = text.substr(0, 37) + "...";
      // Line breaks in a value would split the message over several output lines, of which only
      // the first would carry the prefix.
      for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
      out += '=' + text;
    }
  }
  return out;
}

std::atomic<bool> g_stop{false};
// Only sets a flag, since printing or locking is not allowed in a signal handler. The loop in
// run() sees it at its next pass.
extern "C" void on_signal(int) { g_stop = true; }

// Returns the process exit status: 0 after a signal or a wanted answer, 1 if listening fails or
// the time runs out.
int run(const Options& options) {
  // Declared before the controller and therefore destroyed after it, because the route handlers
  // below keep a reference to it.
  DevController dev(options);
  std::optional<quorvel::testing::TestController> controller;
  try {
    controller.emplace(dev.controller_options());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "devcontroller: cannot listen on 127.0.0.1:%u: %s\n", unsigned{options.port}, error.what());
    return 1;
  }
  controller->on_post("/enroll", [&dev](const HttpRequest& r) { return dev.enroll(r); });
  controller->on_post("/renew", [&dev](const HttpRequest& r) { return dev.renew(r); });
  controller->reply_register_ack();

  // Asks the controller for the port instead of using options.port, which is 0 when any free port
  // was requested.
  const std::string url = "wss://127.0.0.1:" + std::to_string(controller->port());
  say("controller: " + url);
  say(fmt::format("token: {}", dev.token()));
  say("enroll with: gpu-quorvel-worker enroll --controller " + url + " --token-stdin");

  // The clock starts here, not when the command is sent, so time spent waiting for a worker to
  // register counts towards --timeout. The steady clock is immune to changes of the system time.
  const auto started = std::chrono::steady_clock::now();
  // Positions up to which each of the controller's records has been printed. Every pass skips that
  // many entries and prints the rest, so nothing is shown twice.
  std::size_t next_message = 0, next_request = 0, next_failure = 0, seen_connections = 0;
  std::optional<std::string> sent_request_id;
  while (!g_stop) {
    // Also paces the loop: the wait is limited to 200 ms so that signals, new connections and the
    // timeout are noticed while no worker is talking. One message is handled per pass.
    auto message = controller->wait_for_message(
        [next_message](const quorvel::testing::RecordedMessage& m) { return m.index >= next_message; }, 200ms);

    for (auto& request : controller->requests() | std::views::drop(next_request)) {
      ++next_request;
      // The two POST routes print their own outcome and the WebSocket path shows up as a
      // connection below, so only other paths are reported here.
      if (request.path != "/enroll" && request.path != "/renew" && request.path != "/ws/worker")
        say(fmt::format("{} {} (no such route)", request.method, request.target));
    }
    for (auto& failure : controller->tls_failures() | std::views::drop(next_failure)) {
      ++next_failure;
      say("TLS handshake failed: " + failure);
    }
    for (auto& connection : controller->connections() | std::views::drop(seen_connections)) {
      ++seen_connections;
      say(fmt::format("worker connected (connection {})", connection.id));
    }

    if (message) {
      next_message = message->index + 1;
      say(fmt::format("<- {} {}", message->type.empty() ? "(untyped)" : message->type, summary(*message)));
      // sent_request_id doubles as the "already sent" mark: the command goes out after the first
      // registration only, and a worker that reconnects and registers again does not get it a
      // second time.
      if (message->type == "worker:register" && options.command && !sent_request_id) {
        sent_request_id = quorvel::base::crypto::random_uuid_v4();
        controller->send_text(
            quorvel::testing::TestController::envelope(*options.command, options.payload, *sent_request_id));
        say(fmt::format("-> {} requestId={}", *options.command, *sent_request_id));
      }
      if (sent_request_id && message->type == "worker:command_response") {
        const Json& payload = message->json["payload"];
        // Only the response carrying the id generated above counts as the answer. A response
        // without a payload gives null here and fails the object test.
        if (payload.is_object() && payload.value("requestId", "") == *sent_request_id) {
          say("answer: " + payload.dump());
          if (options.exit_after_reply) return 0;
        }
      }
    }
    if (options.command && options.timeout.count() > 0 && std::chrono::steady_clock::now() - started > options.timeout) {
      say(fmt::format("no answer to {} within {} s", *options.command, options.timeout.count()));
      return 1;
    }
  }
  say("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  bool help = false;
  auto options = parse_options(argc, argv, error, help);
  // Tested before the options, because parse_options() also returns a value for --help and the
  // program would otherwise start listening.
  if (help) {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  if (!options) {
    std::fprintf(stderr, "devcontroller: %s (see --help)\n", error.c_str());
    // Status 2 marks a bad command line, so a script can tell it from the 1 that run() returns for
    // a failed run.
    return 2;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // Writing to a connection or pipe whose other end has closed then fails with an error instead of
  // killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  return run(*options);
}
