// Image pulls through the engine and the mapping of errors inside its progress stream.
#include "registry/image_pull.hpp"

#include "base/crypto.hpp"

namespace quorvel::registry {

std::string registry_auth_header(const RegistryCredentials& credentials) {
  const Json auth = {{"username", credentials.username}, {"password", credentials.password}};
  // The encoder's result is topped up to a multiple of four characters: 50 characters gain two
  // "=", 52 gain none.
  std::string encoded = base::crypto::base64url_encode(auth.dump());
  // The engine decodes the padded form.
  while (encoded.size() % 4 != 0) encoded += '=';
  return encoded;
}

// "error" wins when both forms are present. An "error" that is not a string does not end the
// search: "errorDetail" is still tried.
std::optional<std::string> pull_progress_error(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  if (auto it = message.find("error"); it != message.end() && it->is_string()) return it->get<std::string>();
  if (auto it = message.find("errorDetail"); it != message.end() && it->is_object()) {
    if (auto m = it->find("message"); m != it->end() && m->is_string()) return m->get<std::string>();
  }
  return std::nullopt;
}

namespace {

// One line of the stream: an error ends the pull; anything else is progress.
std::optional<std::string> take_line(std::string_view line, const PullProgress& on_progress) {
  // A line that does not parse is dropped without failing the pull.
  auto parsed = base::json::parse(line);
  if (!parsed) return std::nullopt;
  // Errors are taken out before the callback runs, so on_progress never sees a message that fails
  // the pull.
  if (auto error = pull_progress_error(*parsed)) return error;
  if (on_progress && parsed->is_object()) on_progress(*parsed);
  return std::nullopt;
}

}  // namespace

// Everything but `client` is taken by value and so lives in the coroutine frame across
// suspensions; `client` is a reference and must outlive the pull.
asio::awaitable<std::expected<void, std::string>> pull_image(const docker::DockerClient& client, std::string image,
                                                             std::string tag,
                                                             std::optional<RegistryCredentials> credentials,
                                                             PullProgress on_progress) {
  docker::DockerRequest create;
  create.method = "POST";
  create.path = "/images/create";
  create.query = {{"fromImage", std::move(image)}};
  if (!tag.empty()) create.query.emplace_back("tag", std::move(tag));
  if (credentials) create.registry_auth = registry_auth_header(*credentials);
  auto opened = co_await client.open_stream(std::move(create));
  if (!opened) co_return std::unexpected(opened.error().message());
  // Holds the unfinished line between reads, as chunks need not end at line ends: after
  // `{"a":1}\n{"b"` the first object is handled and `{"b"` waits for the next chunk.
  std::string pending;
  for (;;) {
    auto chunk = co_await opened->read_some();
    if (!chunk) co_return std::unexpected(chunk.error().message());
    // Two levels to tell apart: a false `chunk` is a read failure, while a good one holding
    // nothing is the end of the stream.
    if (!*chunk) break;
    pending += **chunk;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      // Copied out because the erase below shifts the buffer, which would leave a view pointing at
      // other bytes.
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (auto error = take_line(line, on_progress)) co_return std::unexpected(std::move(*error));
    }
  }
  // The last line may lack its newline; without this call an error in it would pass as a
  // successful pull.
  if (auto error = take_line(pending, on_progress)) co_return std::unexpected(std::move(*error));
  co_return std::expected<void, std::string>{};
}

}  // namespace quorvel::registry
