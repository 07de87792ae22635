// Handling of the controller's text frames.
#include "link/incoming.hpp"

#include <algorithm>
#include <filesystem>
#include <shared_mutex>
#include <system_error>

#include "base/log.hpp"
#include "base/log_task.hpp"
#include "core/build_info.hpp"
#include "core/dispatch.hpp"
#include "core/events.hpp"
#include "core/health.hpp"
#include "core/worker_error.hpp"
#include "identity/identity.hpp"
#include "link/controller_url.hpp"
#include "link/host_facts.hpp"
#include "link/systemd_notify.hpp"

namespace quorvel::link {
namespace {

// Decodes each controller text frame and routes it by type. A rejection becomes the outcome that
// ends the session, an acknowledgement stores credentials and wakes their users, an answer
// completes the request waiting under its id, and a "cmd:" frame becomes a task of its own.
// Outside the rejection path handle_incoming_frame returns nullopt, so the session goes on. The
// registries, the release base and the notifiers are function-local statics shared by the process
// and outlive a session, while the command tasks belong to the caller.
constexpr std::string_view kIncomingLog = "gpu_quorvel_worker::connection";

// The identity directory with its missing parents (mode 0777 before the umask), then the
// file, replaced atomically with mode 0600.
std::expected<void, core::WorkerError> store_credential(const std::filesystem::path& dir, std::string_view name,
                                                        std::string_view content) {
  // A directory that already exists leaves `ec` clear, so only a real failure returns here, before
  // the file is touched.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(core::WorkerError::io(core::IoError::from_code(ec)));
  return core::write_secret_file(dir / name, content);
}

SessionOutcome rejected_outcome(const Json& payload) {
  // A payload that cannot be decoded becomes a default rejection instead of being dropped, so a
  // rejected registration ends the session in every case.
  const ControllerRegisterRejectedPayload rejection =
      ControllerRegisterRejectedPayload::decode_json(payload).value_or(ControllerRegisterRejectedPayload{});
  // Tested before the leader address: a rejection that carries both is reported as a mismatch, not
  // followed as a redirect.
  if (rejection.type == "protocol_mismatch") {
    SessionOutcome::ProtocolMismatch mismatch;
    mismatch.expected_revision = rejection.expected_revision.value_or("unknown");
    mismatch.received_revision = rejection.received_revision.value_or(std::string(core::kProtocolRevision));
    const auto base = non_empty_trimmed(rejection.release_base);
    const auto build = non_empty_trimmed(rejection.build_id);
    // An offer needs both halves after trimming; a build id of "b7" with a base of "  " gives a
    // mismatch without an offer.
    if (base && build) mismatch.offer = SessionOutcome::Offer{*base, *build};
    return SessionOutcome{std::move(mismatch)};
  }
  if (rejection.leader_addr) return SessionOutcome{SessionOutcome::Redirect{normalize_controller_url(*rejection.leader_addr)}};
  log::warn(kIncomingLog, "controller rejected registration", {{"reason", rejection.reason.value_or("unknown")}});
  return SessionOutcome{SessionOutcome::Rejected{}};
}

void handle_register_ack(const Json& payload) {
  // These state changes come before the payload is decoded, so an acknowledgement with an
  // unreadable payload still counts as acceptance; it just delivers no credentials.
  core::clear_protocol_mismatch();
  // A node that recovered from a failed re-enrollment serves again once it is accepted.
  core::set_health_awaiting_enrollment(false);
  (void)notify_systemd_status(kStatusProtocolCompatible);

  const auto ack = ControllerRegisterAckPayload::decode_json(payload);
  if (!ack) return;
  // Passed on even when absent, which clears the base an earlier acknowledgement announced.
  set_release_base(ack->release_base);
  const std::filesystem::path dir = identity::identity_dir();

  bool gateway_changed = false;
  bool transfer_changed = false;
  // The certificate and the data token count only as a pair; one without the other is ignored. The
  // token is written only after the certificate was stored, and the flag is raised only when both
  // writes succeeded.
  if (ack->data_gateway_cert && ack->data_token) {
    auto stored = store_credential(dir, kDataGatewayCertFile, *ack->data_gateway_cert);
    if (stored) stored = store_credential(dir, kDataTokenFile, *ack->data_token);
    if (stored) {
      log::info(kIncomingLog, "data-gateway credentials updated");
      gateway_changed = true;
    } else {
      log::error(kIncomingLog, "failed to persist data-gateway credentials", {{"error", stored.error().message()}});
    }
  }
  if (ack->metrics_scrape_token) {
    // Shares the flag with the pair above, because one notifier covers both. A failure here leaves
    // a flag that is already raised as it is.
    if (auto stored = store_credential(dir, kMetricsScrapeTokenFile, *ack->metrics_scrape_token)) {
      gateway_changed = true;
    } else {
      log::error(kIncomingLog, "failed to persist metrics-scrape token", {{"error", stored.error().message()}});
    }
  }
  if (ack->model_transfer_token) {
    if (auto stored = store_credential(dir, kModelTransferTokenFile, *ack->model_transfer_token)) {
      log::info(kIncomingLog, "model-transfer credentials updated");
      transfer_changed = true;
    } else {
      log::error(kIncomingLog, "failed to persist model-transfer credentials", {{"error", stored.error().message()}});
    }
  }
  // Signalled after all the writes, so a woken reader finds the complete set on disk, and a new
  // pair plus a new scrape token cause one notification instead of two.
  if (gateway_changed) gateway_credentials_changed().notify_one();
  if (transfer_changed) model_transfer_credentials_changed().notify_one();
}

void handle_eviction_advice_response(const Json& payload) {
  auto response = CmdEvictionAdviceResponsePayload::decode_json(payload);
  if (response) {
    // Removal takes the entry out under the registry's lock, so a second answer with the same id
    // finds nothing and ends at the warning. So does an answer whose completion reports that it
    // was not delivered.
    if (auto completion = eviction_advice_registry().remove(response->request_id)) {
      if (completion->send(std::move(response->allowed))) return;
    }
  }
  log::warn(kIncomingLog, "ignored malformed, unknown or late eviction advice response");
}

void handle_grant_refresh_response(const Json& payload) {
  auto response = CmdTransferGrantRefreshResponsePayload::decode_json(payload);
  // The check must stay ahead of the code below, which dereferences the error without a test
  // whenever there is no grant.
  if (response && response->is_well_formed()) {
    if (auto completion = grant_refresh_registry().remove(response->request_id)) {
      // Grant and error are both strings, so std::unexpect is what marks the second as a refusal;
      // a bare string would be taken for a grant.
      GrantRefreshAnswer answer = response->grant ? GrantRefreshAnswer(std::move(*response->grant))
                                                  : GrantRefreshAnswer(std::unexpect, std::move(*response->error));
      if (completion->send(std::move(answer))) return;
    }
  }
  log::warn(kIncomingLog, "ignored malformed, unknown or late transfer grant refresh response");
}

void spawn_command(core::WsMessage message, const core::SharedModuleContext& ctx, const core::SharedModuleList& modules,
                   const core::GpuWriteGate& gpu_write_gate, CommandTasks& command_tasks) {
  std::string request_id = message.request_id.value_or("");
  // Built before the spawn because the type and the id it needs are moved into dispatch_command
  // there.
  log::Span span = core::command_span(message.type, request_id, message.correlation_id.value_or("-"));
  // Every command runs in a task off the session's lane, "cmd:host_status" too: what it
  // gathers may wait on NVML or the file system, and the lane carries the reader, the
  // writer and the pings.
  base::TaskHandle task =
      base::spawn(log::span_executor(command_tasks.executor(), std::move(span)),
                  core::dispatch_command(std::move(message.type), std::move(request_id), std::move(message.payload), ctx, modules,
                                         gpu_write_gate));
  command_tasks.add(std::move(task));
}

}  // namespace

std::string_view SessionOutcome::name() const {
  static constexpr std::string_view kNames[] = {"Reconnect", "Rejected", "CertificateRefused", "Redirect",
                                                "ProtocolMismatch"};
  // Indexed by the variant's alternative, so the table must keep the order of the variant's types:
  // a Redirect has index 3 and yields the fourth name.
  return kNames[value.index()];
}

void CommandTasks::add(base::TaskHandle task) {
  std::lock_guard guard(lock_);
  // Pruning on each add keeps a long session's list from growing with every command it has ever
  // run.
  std::erase_if(tasks_, [](const base::TaskHandle& t) { return t.is_finished(); });
  tasks_.push_back(std::move(task));
}

std::vector<base::TaskHandle> CommandTasks::take_all() {
  std::lock_guard guard(lock_);
  // The handles leave the list under the lock, so the caller can abort and await them without
  // blocking add() or size().
  return std::exchange(tasks_, {});
}

std::size_t CommandTasks::size() const {
  std::lock_guard guard(lock_);
  return tasks_.size();
}

std::optional<SessionOutcome> handle_incoming_frame(std::string_view text, const core::SharedModuleContext& ctx,
                                                    const core::SharedModuleList& modules,
                                                    const core::GpuWriteGate& gpu_write_gate,
                                                    CommandTasks& command_tasks) {
  auto message = decode_ws_message(text);
  if (!message) return std::nullopt;
  // A view into the message, valid only until the message is moved; the command branch does that
  // after the last comparison.
  const std::string_view type = message->type;
  if (type == kRegisterRejected) return rejected_outcome(message->payload);
  if (type == kRegisterAck) {
    handle_register_ack(message->payload);
  } else if (type == kEvictionAdviceResponse) {
    handle_eviction_advice_response(message->payload);
  } else if (type == kTransferGrantRefreshResponse) {
    handle_grant_refresh_response(message->payload);
  } else if (type.starts_with("cmd:")) {
    spawn_command(std::move(*message), ctx, modules, gpu_write_gate, command_tasks);
  }
  // Reached by unknown types as well, which are ignored without a log line.
  return std::nullopt;
}

EvictionAdviceRegistry& eviction_advice_registry() {
  static EvictionAdviceRegistry registry;
  return registry;
}

GrantRefreshRegistry& grant_refresh_registry() {
  static GrantRefreshRegistry registry;
  return registry;
}

namespace {
struct ReleaseBaseCell {
  std::shared_mutex lock;
  std::optional<std::string> value;
};
ReleaseBaseCell& release_base_cell() {
  static ReleaseBaseCell cell;
  return cell;
}
}  // namespace

void set_release_base(const std::optional<std::string>& value) {
  std::optional<std::string> stored;
  if (value) {
    // Trimming works on a view of the caller's string, before the lock is taken: "base//" is
    // stored as "base", while "/" shrinks to nothing and clears the value.
    std::string_view text = *value;
    while (text.ends_with('/')) text.remove_suffix(1);
    if (!text.empty()) stored = std::string(text);
  }
  ReleaseBaseCell& cell = release_base_cell();
  std::unique_lock guard(cell.lock);
  cell.value = std::move(stored);
}

std::optional<std::string> release_base() {
  ReleaseBaseCell& cell = release_base_cell();
  std::shared_lock guard(cell.lock);
  // The copy is made while the shared lock is held, so a concurrent set_release_base cannot change
  // the string under the reader.
  return cell.value;
}

base::Notify& gateway_credentials_changed() {
  static base::Notify notify;
  return notify;
}

base::Notify& model_transfer_credentials_changed() {
  static base::Notify notify;
  return notify;
}

}  // namespace quorvel::link
