// Image staging: the engine's own store, the alias of an earlier LAN pull, the peer's mirror
// (client certificate in the engine's certs.d, registry grant renewed once), then upstream.
#include "transfer/image_stage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/config.hpp"
#include "docker/api_path.hpp"
#include "docker/docker_client.hpp"
#include "docker/image_use.hpp"
#include "identity/identity.hpp"
#include "link/session.hpp"
#include "registry/image_pull.hpp"
#include "registry/image_reference.hpp"
#include "staging/activity.hpp"
#include "transfer/grant_refresh.hpp"
#include "transfer/model_stage.hpp"

namespace quorvel::transfer {

namespace {

constexpr std::string_view kImageStageLog = "gpu_quorvel_worker::transfer::image_stage";
// Limit in bytes on the encoded repository name, not on the name as requested: lan_pull accepts
// 255 and turns down 256 before it asks the peer for anything.
constexpr std::size_t kMaxLanRepositoryName = 255;

// Part of the temporary file names in write_registry_cert_file. The atomic increment gives two
// stagings in this process different names, and the process id in the same name separates
// processes.
std::atomic<std::uint64_t> g_cert_counter{0};

// The progress of one call: an operation's TransferProgress, or stage-phase events.
class PullReporter {
 public:
  // The operation id decides the mode for the object's whole life: without one, progress_ stays
  // null and the other methods test for that. The body reads the members, since the parameters
  // have been moved from by then.
  PullReporter(const core::ModuleContext& ctx, std::string reference, std::optional<std::string> operation_id)
      : staging_(staging::staging_context(ctx)), reference_(std::move(reference)), operation_id_(std::move(operation_id)) {
    if (operation_id_) progress_ = staging::new_transfer_progress(staging_, *operation_id_, "image", reference_);
  }

  void phase(std::string_view detail) {
    if (!progress_) {
      staging::send_stage_phase(staging_, "pulling_image", std::string(detail), "", reference_, std::nullopt);
      return;
    }
    staging::report_progress_detail(*progress_, detail);
  }

  // At most one progress text per second, phases included; without an operation the stream
  // is only read.
  void pull_message(const Json& message) {
    // The null test has to come first, as progress_ is dereferenced right after it. The text is
    // built only once a turn was granted, so a fast stream of engine messages costs little.
    if (!progress_ || !progress_->take_report_turn()) return;
    progress_->emit_detail(pull_progress_detail(message));
  }

 private:
  staging::StagingContext staging_;
  std::string reference_;
  std::optional<std::string> operation_id_;
  staging::SharedTransferProgress progress_;
};

// Asks the engine for the image and gives back its id. A failed request, an answer that is no
// object and a missing or empty "Id" all give nullopt, so callers cannot tell an absent image from
// a failed request; stage_image moves on to its next source in either case.
asio::awaitable<std::optional<std::string>> inspect_image_id(const docker::DockerClient& client, std::string name) {
  auto answer = co_await client.request_json(docker::engine_request("GET", docker::image_path(name, "json")));
  if (!answer) co_return std::nullopt;
  std::optional<std::string> id;
  if (answer->is_object()) {
    // The order of the tests matters: the iterator is compared with end before use, and get_ref is
    // asked for a string only after is_string.
    if (auto it = answer->find("Id"); it != answer->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      id = it->get<std::string>();
    }
  }
  co_return id;
}

// An alias counts only when it is for this exact reference and the engine still has its image.
asio::awaitable<std::optional<std::string>> aliased_image(const docker::DockerClient& client, fs::path alias_path,
                                                          std::string reference) {
  auto read = [alias_path] { return base::fs::read_file(alias_path); };
  auto text = co_await base::run_blocking(std::move(read));
  if (!text) co_return std::nullopt;
  auto parsed = base::json::parse(*text);
  if (!parsed || !parsed->is_object()) co_return std::nullopt;
  const auto canonical = parsed->find("canonical");
  const auto image_id = parsed->find("image_id");
  // Both fields must be strings before they are read. Comparing the stored reference with the
  // requested one ties the file's content to the request, beyond the hash in its name.
  if (canonical == parsed->end() || image_id == parsed->end() || !canonical->is_string() || !image_id->is_string() ||
      canonical->get_ref<const std::string&>() != reference) {
    co_return std::nullopt;
  }
  const std::string id = image_id->get<std::string>();
  // An alias can outlive its image, for instance when the image was removed from the engine. The
  // lookup by id then finds nothing and the caller pulls again; a later LAN pull replaces the
  // stale file.
  if (!co_await inspect_image_id(client, id)) co_return std::nullopt;
  co_return id;
}

// Writes the two fields that aliased_image reads back. The content goes to a sibling first and is
// renamed into place, so a reader meets the former alias or the complete new one.
std::expected<void, std::string> persist_alias(const fs::path& alias_path, const std::string& reference,
                                               const std::string& image_id) {
  if (!alias_path.has_parent_path()) return std::unexpected(std::string("alias path has no parent"));
  std::error_code ec;
  fs::create_directories(alias_path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("create image alias dir: {}", ec.message()));
  Json alias = Json::object();
  alias["canonical"] = reference;
  alias["image_id"] = image_id;
  const std::string encoded = alias.dump();
  fs::path tmp = alias_path;
  // "<hash>.json" becomes "<hash>.tmp" in the same folder, which keeps the rename below within one
  // filesystem.
  tmp.replace_extension("tmp");
  if (auto written = base::fs::replace_file_atomically(tmp, encoded, 0644); !written) {
    return std::unexpected(fmt::format("write image alias: {}", written.error().message()));
  }
  fs::rename(tmp, alias_path, ec);
  if (ec) return std::unexpected(fmt::format("publish image alias: {}", ec.message()));
  return {};
}

// Bundles what the LAN steps need, all of it borrowed. Copying the struct copies references, so
// the objects in stage_image's frame must stay alive until lan_pull has finished.
struct LanPull {
  const core::ModuleContext& ctx;
  const docker::DockerClient& client;
  const std::string& reference;
  const staging::LanRegistrySource& source;
  PullReporter& reporter;
};

// Lays out the folder as Docker expects it: a ".crt" file is a certificate authority, and a
// ".cert" with a ".key" of the same base name is the client pair. The first failure stops the
// sequence and leaves the files already written; the key goes last and is the one written as
// private.
std::expected<void, std::string> write_registry_certs(const fs::path& folder, const identity::WorkerIdentity& identity) {
  if (auto ok = write_registry_cert_file(folder / "ca.crt", identity.ca_pem, false); !ok) return ok;
  if (auto ok = write_registry_cert_file(folder / "client.cert", identity.cert_pem, false); !ok) return ok;
  return write_registry_cert_file(folder / "client.key", identity.key_pem, true);
}

// One pull attempt against the peer, with the grant passed as the credential next to the fixed
// name "registry". lan_pull calls it a second time with a renewed grant, so it keeps no state of
// its own.
asio::awaitable<std::expected<void, std::string>> pull_with_grant(LanPull& pull, const std::string& lan_reference,
                                                                  const std::string& grant) {
  auto [key, tag] = registry::canonical_image_key(lan_reference);
  registry::RegistryCredentials credentials{"registry", grant};
  // The callback holds a bare pointer. That works because the reporter lives in stage_image's
  // frame, which is suspended while this pull is awaited.
  PullReporter* reporter = &pull.reporter;
  registry::PullProgress progress = [reporter](const Json& message) { reporter->pull_message(message); };
  auto pulled = co_await registry::pull_image(pull.client, std::move(key), std::move(tag), std::move(credentials),
                                              std::move(progress));
  co_return pulled;
}

// Installs the client certificate, pulls through the peer's mirror, then gives the image a name
// under the requested repository and records the alias. The result is the image's id, not a
// reference, since the name the pull used contains the peer's address.
asio::awaitable<std::expected<std::string, std::string>> lan_pull(LanPull pull) {
  const std::string& host = pull.source.host;
  // The host becomes a folder name under certs.d, so a separator in it would lead to another path.
  // The explicit length 3 makes the NUL part of the searched set; without it the view would end
  // before that character.
  if (host.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    co_return std::unexpected(std::string("invalid registry host"));
  }
  auto identity = co_await base::run_blocking([] { return identity::load_identity(identity::identity_dir()); });
  if (!identity) co_return std::unexpected(fmt::format("load worker identity: {}", identity.error().message()));
  // The same text names the certificate folder and starts the pull reference. The two must match,
  // because Docker looks for certificates in the folder named after the registry's host and port.
  const std::string address = lan_registry_address(host, pull.source.port);
  const fs::path folder = docker_certs_dir() / address;
  const identity::WorkerIdentity& id = *identity;
  auto certs = co_await base::run_blocking([&folder, &id] { return write_registry_certs(folder, id); });
  if (!certs) co_return std::unexpected(std::move(certs.error()));

  const registry::ImageReference parsed = registry::parse_image_reference(pull.reference);
  const std::string name = registry::lan_repository_name(parsed.repository);
  // Measured after the encoding, since that is the name the peer's registry is asked for.
  if (name.size() > kMaxLanRepositoryName) {
    co_return std::unexpected(std::string("image repository is too long for the LAN registry encoding"));
  }
  // A digest is joined with "@" and a tag with ":", so the mirror is asked for the same tag or
  // digest as the original reference names.
  const std::string lan_reference =
      address + "/" + name + (parsed.is_digest ? "@" : ":") + parsed.tag_or_digest;

  auto first = co_await pull_with_grant(pull, lan_reference, pull.source.grant);
  if (!first) {
    // Only the engine's own words decide: the pull reference holds the peer's address, which
    // may itself contain "401".
    if (!engine_refused_grant(first.error())) {
      co_return std::unexpected(fmt::format("pull {}: {}", lan_reference, first.error()));
    }
    // Reached only when the engine's error reads as a refusal. The renewal is asked of the node
    // that serves the mirror, and there is one retry: a second refusal ends the LAN pull.
    auto state = new_peer_grant_state(pull.source.serving_node_id, "registry", std::nullopt, std::nullopt,
                                      pull.source.grant);
    auto renewed = co_await refresh_transfer_grant(*state, pull.source.grant, pull.ctx);
    if (!renewed) co_return std::unexpected(std::move(renewed.error()));
    auto second = co_await pull_with_grant(pull, lan_reference, *renewed);
    if (!second) co_return std::unexpected(fmt::format("pull {}: {}", lan_reference, second.error()));
  }

  // Inspected under the LAN name, the one this pull used. The request is made directly rather than
  // through inspect_image_id so that the engine's error text reaches the caller.
  auto inspected = co_await pull.client.request_json(docker::engine_request("GET", docker::image_path(lan_reference, "json")));
  if (!inspected) co_return std::unexpected(fmt::format("inspect pulled LAN image: {}", inspected.error().message()));
  std::string image_id;
  if (inspected->is_object()) {
    if (auto it = inspected->find("Id"); it != inspected->end() && it->is_string()) image_id = it->get<std::string>();
  }
  if (image_id.empty()) co_return std::unexpected(std::string("pulled LAN image has no immutable id"));

  // Adds a name under the requested repository. A digest cannot serve as a tag, so lan_pull_tag
  // supplies one: "app:1.2@sha256:..." is tagged "1.2" and "app@sha256:..." is tagged
  // "vrel-digest".
  docker::DockerRequest tag = docker::engine_request(
      "POST", docker::image_path(lan_reference, "tag"),
      {{"repo", parsed.repository}, {"tag", parsed.is_digest ? lan_pull_tag(pull.reference) : parsed.tag_or_digest}});
  auto tagged = co_await pull.client.request(std::move(tag));
  if (!tagged) co_return std::unexpected(fmt::format("tag canonical image: {}", tagged.error().message()));

  const fs::path alias_path = image_alias_path(pull.ctx.runtime_dir, pull.reference);
  const std::string& reference = pull.reference;
  auto persisted = co_await base::run_blocking(
      [&alias_path, &reference, &image_id] { return persist_alias(alias_path, reference, image_id); });
  // A lost alias is no reason to fail, because the image is already pulled, identified and tagged.
  // Later calls merely lack this shortcut.
  if (!persisted) {
    base::log::warn(kImageStageLog, "could not persist LAN image alias", {{"image", pull.reference}, {"error", persisted.error()}});
  }
  co_return image_id;
}

}  // namespace

std::string lan_registry_address(std::string_view host, std::uint16_t port) {
  // A colon inside the host would make its last group look like the port, hence the brackets; a
  // host that already starts with one is left alone. "peer" with port 5000 gives "peer:5000".
  if (host.find(':') != std::string_view::npos && !host.starts_with("[")) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

fs::path docker_certs_dir() {
  if (auto value = core::env_text("VREL_DOCKER_CERTS_DIR")) return fs::path(*value);
  return "/etc/docker/certs.d";
}

fs::path image_alias_path(const fs::path& runtime_dir, std::string_view reference) {
  // Hashing gives a name of fixed length without the slashes and colons of a reference.
  return runtime_dir / "image-aliases" / (base::crypto::sha256_hex(reference) + ".json");
}

std::string lan_pull_tag(std::string_view reference) {
  // Without an "@", find gives npos and substr takes the whole reference.
  const std::string_view before = reference.substr(0, reference.find('@'));
  const auto colon = before.rfind(':');
  const auto slash = before.rfind('/');
  // A colon counts as a tag separator only after the last slash. In "peer:5000/app" the colon is
  // at 4 and the slash at 9, so "5000" is a port and the fallback tag is used; in "app:1.2" there
  // is no slash and the tag is "1.2".
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    return std::string(before.substr(colon + 1));
  }
  return "vrel-digest";
}

std::string pull_progress_detail(const Json& message) {
  std::vector<std::string> parts;
  // Keeps this order whatever the order in the message, and skips fields that are missing, empty
  // or no strings. A status of "Downloading" with the id "ab12" gives "Downloading · ab12".
  for (const char* key : {"status", "id", "progress"}) {
    if (!message.is_object()) break;
    if (auto it = message.find(key); it != message.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      parts.push_back(it->get<std::string>());
    }
  }
  if (parts.empty()) return "pulling image layers";
  return fmt::format("{}", fmt::join(parts, " \xc2\xb7 "));
}

bool engine_refused_grant(std::string_view engine_error) {
  // "401" as a number of its own: a port or a size such as 8401 is no refusal.
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Moves on by one character after each match, so an embedded number does not hide a later one.
  // In "port 8401: 401" the match at 6 follows a digit and is passed over, and the one at 11
  // stands alone and counts.
  for (std::size_t at = engine_error.find("401"); at != std::string_view::npos; at = engine_error.find("401", at + 1)) {
    const bool starts = at == 0 || !digit(engine_error[at - 1]);
    // The length is compared first, so a text that ends in "401" is not read past its end.
    const bool ends = at + 3 == engine_error.size() || !digit(engine_error[at + 3]);
    if (starts && ends) return true;
  }
  // An engine message may give the refusal in words without the number; the comparison ignores
  // case.
  const std::string lower = base::ascii_lowercase(engine_error);
  return lower.find("unauthorized") != std::string::npos;
}

std::expected<void, std::string> write_registry_cert_file(const fs::path& path, std::string_view contents,
                                                          bool private_file) {
  if (!path.has_parent_path() || !path.has_filename()) return std::unexpected(std::string("certificate path has no parent"));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("create certs.d: {}", ec.message()));
  // Gives a name such as ".ca.crt.4711.0.tmp". It lies beside the target so that the rename can
  // replace the target in one step, and its ending is none of those Docker loads from certs.d.
  const fs::path tmp = path.parent_path() / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(),
                                                         g_cert_counter.fetch_add(1));
  // The key is never readable by others, not even between creation and a chmod.
  if (private_file) {
    if (auto written = base::fs::write_new_private_file(tmp, contents); !written) {
      fs::remove(tmp, ec);
      return std::unexpected(fmt::format("write certs.d: {}", written.error().message()));
    }
  } else {
    // O_EXCL makes an existing name an error instead of reusing that file, O_NOFOLLOW refuses a
    // symbolic link in its place, and O_CLOEXEC keeps the descriptor out of programs this process
    // starts.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(fmt::format("write certs.d: {}", base::fs::errno_text(errno)));
    const bool ok = base::fs::write_all(fd, contents);
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!ok) {
      fs::remove(tmp, ec);
      return std::unexpected(fmt::format("write certs.d: {}", base::fs::errno_text(error)));
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    // The cleanup gets an error code of its own; reusing ec would replace the rename's error
    // before it is put into the message.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(fmt::format("publish certs.d: {}", ec.message()));
  }
  return {};
}

// Tries the sources from cheapest to dearest and returns what the launch should use: the reference
// itself when the engine holds it or upstream delivered it, and an image id when an alias or the
// LAN mirror did.
asio::awaitable<std::expected<std::string, std::string>> stage_image(const core::ModuleContext& ctx,
                                                                     std::string reference,
                                                                     std::optional<staging::LanRegistrySource> source,
                                                                     std::optional<std::string> operation_id) {
  auto client = docker::connect_docker();
  if (!client) co_return std::unexpected(std::move(client.error()));
  const fs::path runtime = ctx.runtime_dir;
  // Recorded before the lookups, so the use is noted whichever source answers, and also when all
  // of them fail.
  co_await base::run_blocking([&runtime, &reference] { docker::record_image_use(runtime, reference); });
  if (co_await inspect_image_id(*client, reference)) co_return reference;
  if (auto id = co_await aliased_image(*client, image_alias_path(ctx.runtime_dir, reference), reference)) co_return *id;

  // Built after the two lookups, so an image that is already there reports no pull progress.
  PullReporter reporter(ctx, reference, std::move(operation_id));
  std::vector<std::string> failures;
  if (source) {
    reporter.phase("pulling from LAN image registry");
    LanPull pull{ctx, *client, reference, *source, reporter};
    auto pulled = co_await lan_pull(pull);
    if (pulled) {
      // The inventory is reported after a pull, here and after the upstream one. The two early
      // returns above skip it because they pulled nothing.
      co_await link::report_image_inventory(ctx);
      co_return *pulled;
    }
    // Kept for the final error, which joins the reasons of the sources tried: "LAN registry: ...;
    // upstream registry: pull ...".
    failures.push_back("LAN registry: " + pulled.error());
    base::log::warn(kImageStageLog, "LAN image pull failed; falling back upstream", {{"image", reference}, {"error", pulled.error()}});
  }
  reporter.phase("pulling from registry");
  auto [key, tag] = registry::canonical_image_key(reference);
  PullReporter* progress_target = &reporter;
  registry::PullProgress progress = [progress_target](const Json& message) { progress_target->pull_message(message); };
  auto pulled = co_await registry::pull_image(*client, std::move(key), std::move(tag), std::nullopt, std::move(progress));
  if (pulled) {
    co_await link::report_image_inventory(ctx);
    co_return reference;
  }
  failures.push_back(fmt::format("upstream registry: pull {}: {}", reference, pulled.error()));
  co_return std::unexpected(fmt::format("All engine image sources failed for {}: {}", reference, fmt::join(failures, "; ")));
}

asio::awaitable<std::expected<std::string, std::string>> TransferStagers::stage_image(
    const core::ModuleContext& ctx, std::string docker_image, std::optional<staging::LanRegistrySource> source,
    std::optional<std::string> operation_id) {
  // The qualified name is required: inside the member, plain stage_image would find the member
  // itself and not the free function.
  co_return co_await transfer::stage_image(ctx, std::move(docker_image), std::move(source), std::move(operation_id));
}

}  // namespace quorvel::transfer
