// Building the registration and the first inventories.
#include "link/registration.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <memory>
#include <system_error>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/build_info.hpp"
#include "core/node_lock.hpp"
#include "gpu/nvml/records_json.hpp"
#include "identity/machine_id.hpp"
#include "identity/openssl_text.hpp"
#include "link/controller_url.hpp"
#include "link/csr.hpp"
#include "link/host_facts.hpp"
#include "link/process_facts.hpp"

namespace quorvel::link {
namespace {

// Gathers what the worker tells the controller when it connects and turns it into JSON.
// build_register_payload collects host facts, a certificate request for the gateway key and the
// handover position first, and assembles the object only once the required parts are there. A fact
// that cannot be had leaves its key out, except the installation id and the build information,
// whose failure ends the build. The gateway key is the one thing data_gateway_csr itself puts on
// disk, so later registrations read the same key back. The two inventory functions map lists they
// obtain or are given and keep no state.
constexpr std::string_view kRegistrationLog = "gpu_quorvel_worker::link::registration";

// A fresh RSA-2048 key as PKCS#8 PEM.
std::expected<std::string, core::WorkerError> generate_gateway_key() {
  auto fail = [](std::string_view what) {
    return std::unexpected(
        core::WorkerError::key_generation("data-gateway keypair: " + identity::take_openssl_error(what)));
  };
  // Owning pointers with the OpenSSL free functions let each early return below release the key
  // and the buffer.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) return fail("RSA key generation failed");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // The null cipher and passphrase make the PEM unencrypted, so the returned text is itself the
  // secret and belongs only in write_secret_file or memory.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("PKCS#8 encoding failed");
  }
  // BIO_get_mem_data hands out a pointer into the BIO's own buffer, without a terminating NUL. The
  // string must therefore be built with the length, and before `bio` is destroyed.
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// The data-gateway request, none when the gateway is off or any step fails (logged).
std::optional<std::string> data_gateway_csr(const std::filesystem::path& dir) {
  // Checked first, so a worker with the gateway off neither reads nor creates a key file.
  if (!core::data_gateway_enabled()) return std::nullopt;
  // A stored key is reused, which keeps the gateway's key the same from one registration to the
  // next. A missing, non-UTF-8 or blank file gives none here and leads to a new key written to the
  // same path.
  std::optional<std::string> key_pem = read_data_gateway_key(dir);
  if (!key_pem) {
    auto generated = generate_gateway_key();
    if (!generated) {
      log::error(kRegistrationLog, "data-gateway keygen failed", {{"error", generated.error().message()}});
      return std::nullopt;
    }
    // The error_code overload does not throw, and an existing directory leaves `ec` clear. When
    // the directory cannot be made, the write is skipped and the directory error takes its place.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto stored = ec ? std::expected<void, core::WorkerError>(
                           std::unexpect, core::WorkerError::io(core::IoError::from_code(ec)))
                     : core::write_secret_file(dir / kDataGatewayKeyFile, *generated);
    // A key that could not be stored is dropped: a certificate requested for it would belong to a
    // key that nobody can read back later.
    if (!stored) {
      log::error(kRegistrationLog, "data-gateway key persist failed", {{"error", stored.error().message()}});
      return std::nullopt;
    }
    key_pem = std::move(*generated);
  }
  auto csr = csr_from_key_pem(*key_pem);
  if (!csr) {
    log::error(kRegistrationLog, "data-gateway CSR build failed", {{"error", csr.error().message()}});
    return std::nullopt;
  }
  return std::move(*csr);
}

// Two roles fill this: a replacement process sets the generation and the previous port, an old
// process that resumed sets the abort generation and the replacement port. The start time serves
// both. An empty member leaves its key out of the payload.
struct HandoverKeys {
  std::optional<std::string> generation;
  std::optional<std::uint16_t> previous_gateway_port;
  std::optional<std::uint64_t> started_at_ms;
  std::optional<std::string> abort_generation;
  std::optional<std::uint16_t> replacement_gateway_port;
};

// The handover environment decides the role: with it the process is the replacement, without it
// the process may be the old one that took over again. No view at all gives empty keys.
HandoverKeys handover_keys(const HandoverView* handover) {
  HandoverKeys keys;
  if (handover == nullptr) return keys;
  const std::optional<core::HandoverEnv> env = handover->env();
  if (!env) {
    // The old generation that resumed after an aborted handover says which one it aborted.
    const auto record = handover->record();
    // The pid alone is not enough, because the system reuses pids; the start ticks tell this
    // process from an earlier one with the same number. A record in any other state than
    // "old_resumed" adds nothing.
    if (record && record->old_pid == static_cast<std::uint32_t>(::getpid()) &&
        handover->process_matches(record->old_pid, record->old_start_ticks) && record->state == "old_resumed") {
      keys.abort_generation = record->generation;
      keys.replacement_gateway_port = record->gateway_port;
      keys.started_at_ms = record->created_at_ms;
    }
  }
  keys.generation = current_handover_generation(handover);
  if (env) {
    // Generation and token must both match, so a record left by a different handover does not lend
    // its port or start time to this one.
    auto ours = [&](const std::optional<core::HandoverRecordView>& record) {
      return record && record->generation == env->generation && record->token == env->token;
    };
    // The record is fetched anew for each member, so each copy has to pass `ours` before a field
    // of it is used.
    if (const auto record = handover->record(); ours(record)) keys.previous_gateway_port = record->old_gateway_port;
    if (const auto record = handover->record(); ours(record)) keys.started_at_ms = record->created_at_ms;
  }
  return keys;
}

// `data_gateway` says whether a certificate request was made, not whether the gateway is switched
// on. A failed key or request therefore also withholds the gateway and its port.
Json capabilities_value(const RegistrationInputs& inputs, std::uint32_t gpu_count, bool data_gateway,
                        const std::optional<core::HandoverEnv>& handover_env) {
  Json caps = Json::object();
  // Each runtime is announced only when it can be used: "process" needs a non-blank engine
  // command, and otherwise Docker must be available. If the condition of the chosen kind fails,
  // "engineRuntime" stays out instead of falling back to the other kind.
  const bool process_runtime = engine_runtime_kind() == "process";
  if (process_runtime && core::env_non_blank("VREL_PROCESS_ENGINE_COMMAND")) {
    caps["engineRuntime"] = "process";
  } else if (!process_runtime && inputs.docker_available) {
    caps["engineRuntime"] = "docker";
  }
  if (auto digest = core::env_non_blank("VREL_FAT_IMAGE_DIGEST")) caps["fatImageDigest"] = *digest;
  if (auto digest = core::env_non_blank("VREL_ENGINE_IMAGE_DIGEST")) caps["engineImageDigest"] = *digest;
  caps["gpuCount"] = gpu_count;
  if (data_gateway) {
    caps["dataGateway"] = true;
    // Port 0 stands for not bound yet, the same as having no port object; both report the
    // configured listen port instead.
    const std::uint16_t bound = inputs.gateway_port ? inputs.gateway_port->get() : 0;
    caps["dataGatewayPort"] = bound != 0 ? bound : core::data_gateway_listen_port(handover_env);
  }
  caps["modelTransferPort"] = model_transfer_port();
  if (inputs.containerd_image_store) caps["containerdImageStore"] = true;
  return caps;
}

}  // namespace

// The finished check comes first because the environment can still be set after the handover is
// over, and the generation must then no longer be announced.
std::optional<std::string> current_handover_generation(const HandoverView* handover) {
  if (core::handover_finished() || handover == nullptr) return std::nullopt;
  auto env = handover->env();
  if (!env) return std::nullopt;
  return std::move(env->generation);
}

// Trimming only tests for blankness; the text is returned with its surrounding whitespace intact.
std::optional<std::string> read_data_gateway_key(const std::filesystem::path& dir) {
  auto text = base::fs::read_file(dir / kDataGatewayKeyFile);
  if (!text || !base::is_valid_utf8(*text) || base::trim_unicode_whitespace(*text).empty()) return std::nullopt;
  return std::move(*text);
}

std::expected<Json, core::WorkerError> build_register_payload(const RegistrationInputs& inputs) {
  const core::GpuProvider& gpu = *inputs.gpu;
  const core::GpuCount count = gpu.count_gpus();
  std::optional<std::string> driver = gpu.read_driver_version();
  std::optional<std::string> vendor;
  // With no GPU counted the vendor stays empty, so the host facts do not name a vendor for
  // hardware that was not found.
  if (count.gpu_count != 0) vendor = std::string(gpu.provider_name());
  const HostFacts facts = collect_host_facts(std::move(vendor), std::move(driver));

  // An address that cannot be parsed is no error here: the payload just goes without
  // "controllerHost" and "controllerPort".
  const auto controller = parse_controller_address(inputs.controller_url);
  // This may create the key file. If a later step fails, the key stays on disk and the next
  // registration picks it up.
  const std::optional<std::string> csr = data_gateway_csr(inputs.identity_dir);
  const std::optional<core::HandoverEnv> handover_env =
      inputs.handover ? inputs.handover->env() : std::optional<core::HandoverEnv>{};
  HandoverKeys handover = handover_keys(inputs.handover.get());

  auto installation_id = identity::load_or_create_machine_id();
  if (!installation_id) return std::unexpected(std::move(installation_id.error()));
  auto build = core::build_info();
  if (!build) return std::unexpected(core::WorkerError::io(std::move(build.error())));

  // An empty display name falls back to the host name, which is then cut to the same limit as
  // "hostname" below.
  const std::string& display = inputs.config.display_name.empty() ? facts.hostname : inputs.config.display_name;
  Json labels = Json::object();
  for (const auto& [key, value] : filter_node_labels(inputs.config.node_labels)) labels[key] = value;

  Json out = Json::object();
  out["nodeId"] = inputs.node_id;
  out["installationId"] = *installation_id;
  out["hostname"] = truncate_utf16(facts.hostname, kNameLimit);
  out["displayName"] = truncate_utf16(display, kNameLimit);
  out["version"] = build->build_id;
  out["buildInfo"] = core::build_info_to_value(*build);
  out["capabilities"] = capabilities_value(inputs, count.gpu_count, csr.has_value(), handover_env);
  out["serverInfo"] = host_facts_to_value(facts);
  out["labels"] = std::move(labels);
  if (controller) {
    out["controllerHost"] = controller->host;
    out["controllerPort"] = controller->port;
  }
  if (auto data_host = core::env_non_blank("VREL_DATA_HOST")) out["dataHost"] = *data_host;
  if (csr) out["dataGatewayCsr"] = *csr;
  if (handover.generation) out["handoverGeneration"] = *handover.generation;
  if (handover.previous_gateway_port) out["handoverPreviousGatewayPort"] = *handover.previous_gateway_port;
  if (handover.started_at_ms) out["handoverStartedAtMs"] = *handover.started_at_ms;
  if (handover.abort_generation) out["handoverAbortGeneration"] = *handover.abort_generation;
  if (handover.replacement_gateway_port) out["handoverReplacementGatewayPort"] = *handover.replacement_gateway_port;
  return out;
}

// A provider that cannot list its GPUs gives the same empty array as one that has none, so "gpus"
// is always present.
Json gpu_inventory_payload(std::string_view node_id, const core::GpuProvider& gpu) {
  Json gpus = Json::array();
  if (auto inventory = gpu.list_gpu_inventory()) {
    for (const auto& entry : *inventory) gpus.push_back(gpu::gpu_inventory_entry_json(entry));
  }
  Json out = Json::object();
  out["nodeId"] = node_id;
  out["gpus"] = std::move(gpus);
  return out;
}

// Entries are per tag, not per image: an image with two named tags gives two entries with the same
// id and size.
ImageInventory image_inventory(const std::vector<docker::ImageSummary>& images) {
  ImageInventory out;
  for (const auto& image : images) {
    for (const auto& tag : image.repo_tags) {
      // Placeholders are skipped before the limit is tested, so they neither use up an entry nor
      // cause truncation.
      if (tag == "<none>:<none>") continue;
      // Tested before adding, so exactly 256 named tags leave `truncated` false and only the 257th
      // sets it.
      if (out.images.size() == kMaxImageEntries) {
        out.truncated = true;
        return out;
      }
      core::ImageEntry entry;
      entry.ref = tag;
      entry.image_id = image.id;
      // A negative size would turn into a huge number when cast to unsigned, so it becomes 0.
      entry.size_bytes = image.size < 0 ? 0 : static_cast<std::uint64_t>(image.size);
      // The last colon separates the tag, which keeps a registry port intact: "reg:5000/app:1.2"
      // gives the prefix "reg:5000/app@". The digest "reg:5000/app@sha256:ab" then matches and
      // yields "sha256:ab". The "@" in the prefix stops "app" from matching a digest of "app2".
      // The first match wins, and without one the manifest digest stays unset.
      const auto colon = tag.rfind(':');
      const std::string prefix = (colon == std::string::npos ? tag : tag.substr(0, colon)) + "@";
      for (const auto& digest : image.repo_digests) {
        if (digest.starts_with(prefix)) {
          entry.manifest_digest = digest.substr(digest.find('@') + 1);
          break;
        }
      }
      out.images.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace quorvel::link
