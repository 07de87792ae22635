// Process workloads: spawning, the table and its mirror file, stop, start again, supervision.
#include "workload/process_workloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async_task.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/runtime.hpp"
#include "core/config.hpp"
#include "core/events.hpp"
#include "workload/utf8_text.hpp"

extern char** environ;

namespace quorvel::workload {
namespace {

namespace log = base::log;
using base::json::Json;
constexpr std::string_view kProcessWorkloadsLog = "gpu_quorvel_worker::staging::process_runtime";

std::atomic<std::int64_t> g_stop_grace_ms{30000};
std::atomic<std::int64_t> g_reap_grace_ms{500};

struct Hooks {
  std::mutex mu;
  WorkloadHooks hooks;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}
WorkloadHooks current_hooks() {
  auto& h = hooks();
  std::lock_guard lock(h.mu);
  return h.hooks;
}

void release_gpus(std::string_view id) {
  if (auto h = current_hooks(); h.mark_released) h.mark_released(id);
}
void remove_routes_and_metrics(std::string_view id) {
  auto h = current_hooks();
  if (h.remove_routes) h.remove_routes(id);
  if (h.remove_metrics_target) h.remove_metrics_target(id);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Polls the child until it ends or `limit` passes; nullopt on time-out or a failed wait.
asio::awaitable<std::optional<ExitRecord>> wait_child(ChildProcess& child,
                                                      std::optional<std::chrono::steady_clock::duration> limit) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto status = child.try_wait();
    if (!status) co_return std::nullopt;
    if (*status) co_return **status;
    if (limit && std::chrono::steady_clock::now() - start >= *limit) co_return std::nullopt;
    co_await sleep_for(std::chrono::milliseconds(20));
  }
}

bool valid_utf8(std::string_view s) { return core::is_valid_utf8(s); }

// Variables that make the dynamic loader or an interpreter run code of the sender's choice
// inside the engine; the controller's pairs never set them.
bool is_injection_variable(std::string_view name) {
  for (std::string_view v : {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP",
                             "NODE_OPTIONS", "PERL5OPT", "BASH_ENV", "ENV"})
    if (name == v) return true;
  return false;
}

bool copied_host_variable(std::string_view name) {
  if (name == "PATH" || name == "HOME" || name == "LD_LIBRARY_PATH") return true;
  for (std::string_view prefix : {"CUDA_", "NVIDIA_", "NCCL_", "HF_", "TRANSFORMERS_"})
    if (name.starts_with(prefix)) return true;
  return false;
}

asio::awaitable<void> read_output(std::shared_ptr<asio::posix::stream_descriptor> pipe,
                                  std::shared_ptr<EngineOutputBuffer> buffer) {
  std::array<char, 4096> chunk{};
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await pipe->async_read_some(asio::buffer(chunk),
                                                         asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) buffer->append(std::string_view(chunk.data(), n));
    if (ec) co_return;
  }
}

// A workload spawned by a start whose record vanished must not run on untracked.
asio::awaitable<void> dispose(std::shared_ptr<ChildProcess> child) {
  signal_process_group(child->pid(), SIGKILL);
  (void)co_await wait_child(*child, std::chrono::seconds(5));
}

}  // namespace

std::string_view ProcessRuntimeError::report_kind() const {
  switch (form) {
    case Form::state: return "storage.disk";
    case Form::encode: return "unhandled";
    case Form::spawn: return "engine.launch";
  }
  return "unhandled";
}

void EngineOutputBuffer::append(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (bytes.size() >= kEngineOutputLimit) {
    data_.assign(bytes.end() - kEngineOutputLimit, bytes.end());
    return;
  }
  const std::size_t total = data_.size() + bytes.size();
  if (total > kEngineOutputLimit) data_.erase(data_.begin(), data_.begin() + (total - kEngineOutputLimit));
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

std::string EngineOutputBuffer::bytes() const {
  std::lock_guard lock(mu_);
  return std::string(data_.begin(), data_.end());
}

std::string read_output_text(const EngineOutputBuffer& buffer) { return utf8_lossy(buffer.bytes()); }

std::expected<std::optional<ExitRecord>, int> ChildProcess::try_wait() {
  std::lock_guard lock(mu_);
  if (exit_) return exit_;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return std::optional<ExitRecord>{};
  if (r < 0) return std::unexpected(errno);
  if (WIFEXITED(status)) exit_ = ExitRecord{true, WEXITSTATUS(status)};
  else if (WIFSIGNALED(status)) exit_ = ExitRecord{false, 0, WTERMSIG(status), WCOREDUMP(status) != 0};
  else exit_ = ExitRecord{false, 0};
  return exit_;
}

ProcessWorkloadTable& ProcessWorkloadTable::process() {
  static ProcessWorkloadTable* table = new ProcessWorkloadTable();
  return *table;
}

asio::awaitable<ProcessWorkloadTable::Locked> ProcessWorkloadTable::lock() {
  auto guard = co_await mu_.lock();
  co_return Locked{std::move(guard), records_};
}

void install_workload_hooks(WorkloadHooks next) {
  auto& h = hooks();
  std::lock_guard lock(h.mu);
  if (next.register_host_gpus) h.hooks.register_host_gpus = std::move(next.register_host_gpus);
  if (next.mark_released) h.hooks.mark_released = std::move(next.mark_released);
  if (next.remove_routes) h.hooks.remove_routes = std::move(next.remove_routes);
  if (next.remove_metrics_target) h.hooks.remove_metrics_target = std::move(next.remove_metrics_target);
  if (next.register_metrics_target) h.hooks.register_metrics_target = std::move(next.register_metrics_target);
}

void remove_engine_metrics_target(std::string_view workload) {
  if (auto h = current_hooks(); h.remove_metrics_target) h.remove_metrics_target(workload);
}

std::vector<std::string> engine_environment(const std::vector<std::string>& host, const SpawnRecipe& recipe) {
  std::vector<std::pair<std::string, std::string>> vars;
  auto set = [&vars](std::string_view name, std::string_view value) {
    for (auto& [n, v] : vars)
      if (n == name) {
        v = value;
        return;
      }
    vars.emplace_back(name, value);
  };
  for (const auto& entry : host) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos || !valid_utf8(entry)) continue;
    const std::string_view name = std::string_view(entry).substr(0, eq);
    if (copied_host_variable(name)) set(name, std::string_view(entry).substr(eq + 1));
  }
  for (const auto& [name, value] : recipe.env)
    if (!name.starts_with("VREL_") && !is_injection_variable(name)) set(name, value);
  set("CUDA_VISIBLE_DEVICES", recipe.gpu_ids);
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [n, v] : vars) out.push_back(n + "=" + v);
  return out;
}

RuntimeResult<SpawnedProcess> spawn_engine_process(const asio::any_io_executor& ex, const SpawnRecipe& recipe) {
  auto fail = [](int err) {
    return std::unexpected(ProcessRuntimeError{ProcessRuntimeError::Form::spawn,
                                               "spawn engine process: " + std::error_code(err, std::generic_category()).message()});
  };
  std::vector<std::string> host;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) host.emplace_back(*e);
  base::proc::SpawnRequest request;
  request.program = recipe.program;
  request.args = recipe.args;
  request.search_path = true;
  request.capture_stdout = true;
  request.new_process_group = true;
  request.env = engine_environment(host, recipe);
  auto child = base::proc::spawn(request);
  if (!child) return fail(child.error());
  const pid_t pid = child->pid;
  base::fs::UniqueFd out_r = std::move(child->out);
  base::fs::UniqueFd err_r = std::move(child->err);

  // Not reaped yet, so /proc still shows this child even if it has already ended.
  SpawnedProcess spawned{std::make_shared<ChildProcess>(pid, base::proc::process_start_ticks(pid)),
                         std::make_shared<EngineOutputBuffer>()};
  for (base::fs::UniqueFd* fd : {&out_r, &err_r}) {
    auto pipe = std::make_shared<asio::posix::stream_descriptor>(ex, fd->release());
    base::spawn(ex, read_output(std::move(pipe), spawned.output));
  }
  return spawned;
}

void signal_process_group(std::int32_t pgid, int signal) {
  if (pgid <= 1 || pgid == static_cast<std::int32_t>(::getpgrp())) return;
  (void)::kill(-pgid, signal);
}

std::vector<std::uint32_t> parse_gpu_id_text(std::string_view text) {
  std::vector<std::uint32_t> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (!piece.empty() && piece.size() <= 10 && piece.find_first_not_of("0123456789") == std::string_view::npos) {
      const std::uint64_t v = std::stoull(std::string(piece));
      if (v <= 0xFFFFFFFFull) out.push_back(static_cast<std::uint32_t>(v));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

void claim_workload_gpus(const std::string& workload_id, std::string_view gpu_id_text) {
  auto gpus = parse_gpu_id_text(gpu_id_text);
  if (gpus.empty()) return;
  if (auto h = current_hooks(); h.register_host_gpus) h.register_host_gpus(workload_id, std::move(gpus));
}

std::filesystem::path process_workloads_path(const std::filesystem::path& runtime_dir) {
  return runtime_dir / kProcessWorkloadsFile;
}

const std::string& current_instance_token() {
  static const std::string token = [] {
    std::string start_time;
    if (auto ticks = base::proc::process_start_ticks(::getpid())) start_time = std::to_string(*ticks);
    if (start_time.empty()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
      start_time = std::to_string(ns < 0 ? 0 : ns);
    }
    return std::to_string(::getpid()) + ":" + start_time;
  }();
  return token;
}

namespace {

base::AsyncMutex& persist_lock() {
  static base::AsyncMutex* mu = new base::AsyncMutex();
  return *mu;
}

struct PersistedProcess {
  std::string workload_id;
  std::int32_t pgid = 0;
  std::string host;
  std::uint16_t port = 0;
  std::string engine;
  std::string engine_image;
  std::vector<std::uint32_t> gpu_ids;
  std::optional<std::uint64_t> leader_start_time;
};
struct PersistedState {
  std::uint32_t supervisor_pid = 0;
  std::optional<std::string> supervisor_instance_token;
  std::vector<PersistedProcess> workloads;
};

const base::json::Record<PersistedProcess>& process_record() {
  static const auto r = base::json::Record<PersistedProcess>("PersistedProcess")
                            .required("workload_id", &PersistedProcess::workload_id)
                            .required("pgid", &PersistedProcess::pgid)
                            .required("host", &PersistedProcess::host)
                            .required("port", &PersistedProcess::port)
                            .required("engine", &PersistedProcess::engine)
                            .required("engine_image", &PersistedProcess::engine_image)
                            .defaulted("gpu_ids", &PersistedProcess::gpu_ids)
                            .defaulted("leader_start_time", &PersistedProcess::leader_start_time)
                            .ignore_unknown();
  return r;
}
const base::json::Record<PersistedState>& state_record() {
  static const auto r = base::json::Record<PersistedState>("PersistedProcessState")
                            .required("supervisor_pid", &PersistedState::supervisor_pid)
                            .optional("supervisor_instance_token", &PersistedState::supervisor_instance_token)
                            .required("workloads", &PersistedState::workloads,
                                      base::json::vector_of([](const Json& v) { return process_record().decode(v); }))
                            .ignore_unknown();
  return r;
}

std::string state_text(const std::vector<PersistedProcess>& workloads) {
  Json root = Json::object();
  root["supervisor_pid"] = static_cast<std::uint32_t>(::getpid());
  root["supervisor_instance_token"] = current_instance_token();
  Json list = Json::array();
  for (const auto& w : workloads) {
    Json item = Json::object();
    item["workload_id"] = w.workload_id;
    item["pgid"] = w.pgid;
    item["host"] = w.host;
    item["port"] = w.port;
    item["engine"] = w.engine;
    item["engine_image"] = w.engine_image;
    item["gpu_ids"] = w.gpu_ids;
    if (w.leader_start_time) item["leader_start_time"] = *w.leader_start_time;
    list.push_back(std::move(item));
  }
  root["workloads"] = std::move(list);
  return root.dump(-1, ' ', false, Json::error_handler_t::replace);
}

ProcessRuntimeError state_error(std::string text) { return {ProcessRuntimeError::Form::state, std::move(text)}; }

}  // namespace

asio::awaitable<RuntimeResult<void>> persist_process_workloads(std::filesystem::path path) {
  auto persist_guard = co_await persist_lock().lock();
  std::vector<PersistedProcess> live;
  {
    auto table = co_await ProcessWorkloadTable::process().lock();
    for (const auto& [id, record] : table.records) {
      if (!record.state_file || *record.state_file != path || !record.pgid) continue;
      live.push_back(PersistedProcess{id, *record.pgid, "127.0.0.1", record.port, record.engine, record.engine_image,
                                      parse_gpu_id_text(record.recipe.gpu_ids), record.leader_start_time});
    }
  }
  const std::string text = state_text(live);
  auto written = co_await base::run_blocking([&path, &text]() -> RuntimeResult<void> {
    std::error_code ec;
    if (path.has_parent_path()) {
      std::filesystem::create_directories(path.parent_path(), ec);
      if (ec) return std::unexpected(state_error("create process state directory: " + ec.message()));
    }
    // 0600: a later worker trusts only a file nobody else could have written.
    auto replaced = base::fs::replace_file_atomically(path, text, 0600);
    if (!replaced) {
      const bool renaming = replaced.error().step == "rename" || replaced.error().step.ends_with("directory");
      return std::unexpected(state_error((renaming ? "commit process state: " : "write process state: ") +
                                         replaced.error().message()));
    }
    return {};
  });
  co_return written;
}

namespace {

// The state file, opened without following a link and kept open so that the checked file is
// the one read and rewritten.
struct StateFile {
  base::fs::UniqueFd fd;
  std::string content;
};

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// None when there is no file. Only a regular file of the worker's own user (root for the
// daemon) with mode 0600 is trusted: anyone else who could plant one would choose which
// process groups the worker kills.
RuntimeResult<std::optional<StateFile>> open_state_file(const std::filesystem::path& path) {
  auto fail = [](std::string why) { return std::unexpected(state_error("read process state: " + std::move(why))); };
  StateFile file;
  file.fd.reset(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.fd) {
    const int err = errno;
    if (err == ENOENT) return std::optional<StateFile>{};
    if (err == ELOOP) return fail(path.string() + " is a symbolic link");
    return fail(errno_text(err));
  }
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(path.string() + " is not a regular file");
  if (st.st_uid != ::geteuid())
    return fail(fmt::format("{} is owned by uid {}, not by the worker's uid {}", path.string(), st.st_uid, ::geteuid()));
  if ((st.st_mode & 07777) != 0600)
    return fail(fmt::format("{} has mode {:04o}, not 0600", path.string(), st.st_mode & 07777));
  std::array<char, 8192> chunk{};
  for (;;) {
    const ssize_t n = ::read(file.fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) break;
    file.content.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return std::optional<StateFile>(std::move(file));
}

// The cleared table goes through a synced temporary file and a rename, so that a crash leaves
// the old table or the new one, never an empty or partial file.
RuntimeResult<void> rewrite_state_file(const std::filesystem::path& path, std::string_view text) {
  if (auto replaced = base::fs::replace_file_atomically(path, text, 0600); !replaced)
    return std::unexpected(state_error("clear process state: " + replaced.error().message()));
  return {};
}

// Moves a table that cannot be read or trusted out of the way under a name of its own, never
// over an earlier one, and keeps it for the operator; the new name.
RuntimeResult<std::filesystem::path> set_aside_state_file(const std::filesystem::path& path) {
  const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  for (int attempt = 0;; ++attempt) {
    std::string name = fmt::format("{}.untrusted-{}", path.filename().string(), stamp.count());
    if (attempt > 0) name += fmt::format("-{}", attempt);
    const auto aside = path.parent_path() / name;
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      (void)base::fs::sync_directory(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
      return aside;
    }
    if (errno != EEXIST || attempt >= 1000)
      return std::unexpected(state_error("set aside process state: " + errno_text(errno)));
  }
}

// Whether the process holding the id `pgid` is still the leader recorded with it.
enum class Leader : std::uint8_t { recorded, gone, other };
Leader check_leader(std::int32_t pgid, std::uint64_t recorded_start) {
  const auto now = base::proc::process_start_ticks(static_cast<pid_t>(pgid));
  if (!now) return Leader::gone;
  return *now == recorded_start ? Leader::recorded : Leader::other;
}

}  // namespace

asio::awaitable<RuntimeResult<void>> clear_stale_process_workloads(std::filesystem::path runtime_dir) {
  const auto path = process_workloads_path(runtime_dir);
  auto open_job = [path] { return open_state_file(path); };
  auto opened = co_await base::run_blocking(std::move(open_job));
  std::optional<std::string> untrusted;
  base::json::Result<PersistedState> state = std::unexpected(std::string());
  if (!opened) {
    untrusted = std::move(opened.error().text);
  } else if (!*opened) {
    co_return RuntimeResult<void>{};
  } else {
    auto parsed = base::json::parse((*opened)->content);
    state = parsed ? state_record().decode(*parsed) : base::json::Result<PersistedState>(std::unexpected(parsed.error()));
    if (!state) untrusted = "parse process state: " + state.error();
  }
  opened = RuntimeResult<std::optional<StateFile>>{};  // closes the table before it is moved or replaced
  if (untrusted) {
    // Kept as it was, it would fail every later launch; read, it could name any process group.
    auto aside_job = [path] { return set_aside_state_file(path); };
    auto aside = co_await base::run_blocking(std::move(aside_job));
    if (!aside) {
      log::warn(kProcessWorkloadsLog, "process state cannot be trusted and cannot be set aside",
                {{"error", *untrusted}, {"set_aside_error", aside.error().text}});
      co_return std::unexpected(std::move(aside.error()));
    }
    log::warn(kProcessWorkloadsLog, "process state cannot be trusted; set aside, nothing reaped",
              {{"error", *untrusted}, {"set_aside", aside->string()}});
    co_return RuntimeResult<void>{};
  }
  if (state->supervisor_instance_token && *state->supervisor_instance_token == current_instance_token())
    co_return RuntimeResult<void>{};
  // Only groups whose leader is still the recorded process are signalled: after the leader
  // ended its pid may belong to someone else.
  std::vector<const PersistedProcess*> reaped;
  for (const auto& w : state->workloads) {
    if (w.pgid <= 0) continue;
    if (!w.leader_start_time) {
      log::warn(kProcessWorkloadsLog, "process group of a previous worker left alone: no leader start time recorded",
                {{"workload_id", w.workload_id}, {"pgid", w.pgid}});
      continue;
    }
    if (check_leader(w.pgid, *w.leader_start_time) != Leader::recorded) {
      log::info(kProcessWorkloadsLog, "process group of a previous worker is gone",
                {{"workload_id", w.workload_id}, {"pgid", w.pgid}});
      continue;
    }
    signal_process_group(w.pgid, SIGTERM);
    reaped.push_back(&w);
  }
  // The grace is for the groups just signalled; with none there is nobody to wait for.
  if (!reaped.empty()) co_await sleep_for(std::chrono::milliseconds(g_reap_grace_ms.load()));
  for (const PersistedProcess* w : reaped) {
    // The leader may have ended on SIGTERM while the rest of its group lives on; only a new
    // process under the same id stops the kill.
    if (check_leader(w->pgid, *w->leader_start_time) != Leader::other) signal_process_group(w->pgid, SIGKILL);
  }
  const auto h = current_hooks();
  for (const auto& w : state->workloads) {
    if (!w.gpu_ids.empty() && h.register_host_gpus) {
      h.register_host_gpus(w.workload_id, w.gpu_ids);
      if (h.mark_released) h.mark_released(w.workload_id);
    }
  }
  auto rewrite_job = [path, text = state_text({})] { return rewrite_state_file(path, text); };
  auto cleared = co_await base::run_blocking(std::move(rewrite_job));
  co_return cleared;
}

void set_stop_grace_for_testing(std::chrono::milliseconds grace) { g_stop_grace_ms = grace.count(); }
void set_reap_grace_for_testing(std::chrono::milliseconds grace) { g_reap_grace_ms = grace.count(); }

asio::awaitable<void> stop_process_workload(std::string workload_id, bool keep_record) {
  std::optional<ProcessWorkload> record;
  {
    auto table = co_await ProcessWorkloadTable::process().lock();
    auto it = table.records.find(workload_id);
    if (it == table.records.end()) co_return;
    record.emplace(std::move(it->second));
    table.records.erase(it);
  }
  release_gpus(workload_id);
  if (record->pgid) signal_process_group(*record->pgid, SIGTERM);
  if (record->child) {
    auto exited = co_await wait_child(*record->child, std::chrono::milliseconds(g_stop_grace_ms.load()));
    if (!exited) {
      if (record->pgid) signal_process_group(*record->pgid, SIGKILL);
      exited = co_await wait_child(*record->child, std::nullopt);
      record->exit = exited.value_or(ExitRecord{false, 0});
    } else {
      record->exit = *exited;
    }
  }
  if (record->pgid) signal_process_group(*record->pgid, SIGKILL);
  record->child.reset();
  record->pgid.reset();
  record->finished = true;
  remove_routes_and_metrics(workload_id);
  const auto state_file = record->state_file;
  if (keep_record) {
    auto table = co_await ProcessWorkloadTable::process().lock();
    table.records.insert_or_assign(workload_id, std::move(*record));
  }
  if (state_file) {
    auto persisted = co_await persist_process_workloads(*state_file);
    if (!persisted)
      log::warn(kProcessWorkloadsLog, "could not persist stopped process workload",
                {{"error", persisted.error().text}, {"workload_id", workload_id}});
  }
}

namespace {


// Exit clean-ups that run (outside the table lock) by workload id: a wait answers, and a start
// again spawns, only after the clean-up of the previous exit is complete, so that a late GPU
// release or route removal can never hit the next run.
class ExitCleanups {
 public:
  static ExitCleanups& process() {
    static ExitCleanups* c = new ExitCleanups();
    return *c;
  }
  void begin(const std::string& id) {
    std::lock_guard lock(mu_);
    ++running_[id];
  }
  void end(const std::string& id) {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(id); it != running_.end() && --it->second <= 0) running_.erase(it);
  }
  bool running(const std::string& id) {
    std::lock_guard lock(mu_);
    return running_.contains(id);
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> running_;
};

// Counts one clean-up as running for as long as it exists.
class CleanupRunning {
 public:
  explicit CleanupRunning(std::string id) : id_(std::move(id)) { ExitCleanups::process().begin(id_); }
  ~CleanupRunning() { ExitCleanups::process().end(id_); }
  CleanupRunning(const CleanupRunning&) = delete;
  CleanupRunning& operator=(const CleanupRunning&) = delete;

 private:
  std::string id_;
};

// What follows an exit once the table lock is released.
struct ExitCleanup {
  std::string workload_id;
  std::optional<std::filesystem::path> state_file;
  std::string launch_name;
  core::SharedModuleContext context;
  std::shared_ptr<CleanupRunning> running;
};

asio::awaitable<void> settle_exit(const std::string& workload_id) {
  while (ExitCleanups::process().running(workload_id)) co_await sleep_for(std::chrono::milliseconds(10));
}

// Under the table lock: when the record's engine has ended and nobody has handled that yet,
// marks it handled (and kills what is left of its group) and returns the rest of the work.
// Whoever sees an exit first (supervision, a wait, a start) handles it, so it is handled once.
std::optional<ExitCleanup> take_exit(const std::string& workload_id, ProcessWorkload& r) {
  if (r.finished) return std::nullopt;
  std::optional<ExitRecord> exit = r.exit;
  if (r.child) {
    auto status = r.child->try_wait();
    if (!status || !*status) return std::nullopt;
    exit = **status;
  }
  if (r.pgid) signal_process_group(*r.pgid, SIGKILL);
  r.exit = exit.value_or(ExitRecord{false, 0});
  r.child.reset();
  r.pgid.reset();
  r.leader_start_time.reset();
  r.finished = true;
  return ExitCleanup{workload_id, r.state_file, r.launch_name, r.context, std::make_shared<CleanupRunning>(workload_id)};
}

asio::awaitable<void> finish_exit(ExitCleanup cleanup) {
  remove_routes_and_metrics(cleanup.workload_id);
  release_gpus(cleanup.workload_id);
  if (cleanup.state_file) {
    auto persisted = co_await persist_process_workloads(*cleanup.state_file);
    if (!persisted)
      log::warn(kProcessWorkloadsLog, "could not persist exited process workload",
                {{"error", persisted.error().text}, {"workload_id", cleanup.workload_id}});
  }
  if (cleanup.context)
    emit_container_event(cleanup.context->outbound, cleanup.context->node_id, "died", cleanup.workload_id,
                         cleanup.launch_name);
}

// The supervision tasks by workload id: a start again finds the one still running and leaves
// the new engine to it instead of starting a second. The claim is changed together with the
// record decisions under the table lock; the serial keeps a task that is torn down from
// dropping the claim of a later one. `tasks_` counts the tasks that exist.
class Supervisors {
 public:
  static Supervisors& process() {
    static Supervisors* s = new Supervisors();
    return *s;
  }
  std::optional<std::uint64_t> claim(const std::string& id) {
    std::lock_guard lock(mu_);
    if (claims_.contains(id)) return std::nullopt;
    const std::uint64_t serial = next_++;
    claims_.emplace(id, serial);
    ++tasks_[id];
    return serial;
  }
  void release(const std::string& id, std::uint64_t serial) {
    std::lock_guard lock(mu_);
    if (auto it = claims_.find(id); it != claims_.end() && it->second == serial) claims_.erase(it);
  }
  void ended(const std::string& id, std::uint64_t serial) {
    release(id, serial);
    std::lock_guard lock(mu_);
    if (auto it = tasks_.find(id); it != tasks_.end() && --it->second <= 0) tasks_.erase(it);
  }
  std::size_t tasks(const std::string& id) {
    std::lock_guard lock(mu_);
    const auto it = tasks_.find(id);
    return it == tasks_.end() ? 0 : static_cast<std::size_t>(it->second);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::uint64_t> claims_;
  std::map<std::string, int> tasks_;
  std::uint64_t next_ = 1;
};

// Owned by the task's frame, so that a task torn down before it ends still counts as ended.
struct SupervisorTask {
  std::string workload_id;
  std::uint64_t serial;
  SupervisorTask(std::string id, std::uint64_t s) : workload_id(std::move(id)), serial(s) {}
  SupervisorTask(const SupervisorTask&) = delete;
  SupervisorTask& operator=(const SupervisorTask&) = delete;
  ~SupervisorTask() { Supervisors::process().ended(workload_id, serial); }
};

asio::awaitable<void> supervise(std::unique_ptr<SupervisorTask> task, core::SharedModuleContext ctx) {
  const std::string workload_id = task->workload_id;
  const std::uint64_t serial = task->serial;
  for (;;) {
    co_await sleep_for(std::chrono::milliseconds(250));
    std::optional<ExitCleanup> cleanup;
    {
      auto table = co_await ProcessWorkloadTable::process().lock();
      // Ending is decided and made known under the lock: a start again that finds this task
      // registered relies on it to take the new engine over.
      auto it = table.records.find(workload_id);
      if (it == table.records.end()) {  // stopped and removed
        Supervisors::process().release(workload_id, serial);
        co_return;
      }
      auto& r = it->second;
      if (r.finished) {
        // Handled by a stop, a wait or a start; a start again keeps this task.
        if (!r.child) {
          Supervisors::process().release(workload_id, serial);
          co_return;
        }
        continue;
      }
      cleanup = take_exit(workload_id, r);
      if (!cleanup) continue;
      Supervisors::process().release(workload_id, serial);
    }
    if (!cleanup->context) cleanup->context = ctx;
    co_await finish_exit(std::move(*cleanup));
    co_return;
  }
}

}  // namespace

asio::awaitable<WorkloadProgress> check_process_workload(std::string workload_id) {
  WorkloadProgress progress;
  std::optional<ExitCleanup> cleanup;
  {
    auto table = co_await ProcessWorkloadTable::process().lock();
    auto it = table.records.find(workload_id);
    if (it == table.records.end()) co_return progress;
    auto& r = it->second;
    if (r.child) {
      auto status = r.child->try_wait();
      if (!status || !*status) {
        progress.state = WorkloadProgress::State::running;
        co_return progress;
      }
    }
    cleanup = take_exit(workload_id, r);
    progress.state = WorkloadProgress::State::ended;
    progress.exit = r.exit;
  }
  if (cleanup) co_await finish_exit(std::move(*cleanup));
  co_await settle_exit(workload_id);  // one supervision is running
  co_return progress;
}

asio::awaitable<std::expected<void, std::string>> start_process_workload(std::string workload_id) {
  SpawnRecipe recipe;
  std::optional<ExitCleanup> earlier;
  {
    auto table = co_await ProcessWorkloadTable::process().lock();
    auto it = table.records.find(workload_id);
    if (it == table.records.end()) co_return std::unexpected(std::string("process workload not found"));
    if (it->second.child) {
      auto status = it->second.child->try_wait();
      if (!status || !*status) co_return std::expected<void, std::string>{};
    }
    earlier = take_exit(workload_id, it->second);
    recipe = it->second.recipe;
  }
  // The previous run's exit is announced and cleaned up before the next run claims anything.
  if (earlier) co_await finish_exit(std::move(*earlier));
  co_await settle_exit(workload_id);
  const auto ex = co_await asio::this_coro::executor;
  auto spawned = spawn_engine_process(ex, recipe);
  if (!spawned) co_return std::unexpected(spawned.error().text);
  claim_workload_gpus(workload_id, recipe.gpu_ids);
  const auto pid = static_cast<std::int32_t>(spawned->child->pid());
  std::optional<std::filesystem::path> state_file;
  std::optional<ProcessWorkload> snapshot;
  bool vanished = false;
  {
    auto table = co_await ProcessWorkloadTable::process().lock();
    auto it = table.records.find(workload_id);
    if (it == table.records.end()) {
      vanished = true;
    } else {
      auto& r = it->second;
      r.child = spawned->child;
      r.pgid = pid;
      r.leader_start_time = spawned->child->start_time();
      r.exit.reset();
      r.finished = false;
      r.output = spawned->output;
      state_file = r.state_file;
      snapshot.emplace(r);
      // Under the lock, so that a supervision task deciding to end and this start agree.
      spawn_process_supervisor(ex, workload_id, r.context);
    }
  }
  if (vanished) {
    release_gpus(workload_id);
    co_await dispose(spawned->child);
    co_return std::unexpected(std::string("process workload was removed"));
  }
  if (state_file) {
    auto persisted = co_await persist_process_workloads(*state_file);
    if (!persisted) co_return std::unexpected(persisted.error().text);
  }
  if (auto h = current_hooks(); h.register_metrics_target) h.register_metrics_target(workload_id, *snapshot);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<RuntimeResult<std::string>> start_new_process_workload(NewProcessWorkload w) {
  const auto ex = co_await asio::this_coro::executor;
  auto spawned = spawn_engine_process(ex, w.recipe);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  const auto pid = spawned->child->pid();
  std::string id = w.id_prefix + std::to_string(pid > 0 ? pid : 0);
  claim_workload_gpus(id, w.recipe.gpu_ids);
  std::optional<std::filesystem::path> state_file;
  if (w.context) state_file = process_workloads_path(w.context->runtime_dir);
  {
    auto table = co_await ProcessWorkloadTable::process().lock();
    ProcessWorkload record;
    record.child = spawned->child;
    record.pgid = static_cast<std::int32_t>(pid);
    record.leader_start_time = spawned->child->start_time();
    record.recipe = std::move(w.recipe);
    record.launch_name = std::move(w.launch_name);
    record.engine = std::move(w.engine);
    record.engine_image = std::move(w.engine_image);
    record.state_file = state_file;
    record.output = spawned->output;
    record.port = w.port;
    record.context = w.context;
    table.records.insert_or_assign(id, std::move(record));
  }
  if (state_file) {
    auto persisted = co_await persist_process_workloads(*state_file);
    if (!persisted) {
      co_await stop_process_workload(id, false);
      co_return std::unexpected(std::move(persisted.error()));
    }
  }
  co_return id;
}

void spawn_process_supervisor(const asio::any_io_executor& ex, std::string workload_id, core::SharedModuleContext ctx) {
  const auto serial = Supervisors::process().claim(workload_id);
  if (!serial) return;
  auto task = std::make_unique<SupervisorTask>(std::move(workload_id), *serial);
  base::spawn(ex, supervise(std::move(task), std::move(ctx)));
}

std::size_t process_supervisor_count(const std::string& workload_id) { return Supervisors::process().tasks(workload_id); }

asio::awaitable<std::vector<std::string>> process_workload_census() {
  std::vector<std::string> out;
  auto table = co_await ProcessWorkloadTable::process().lock();
  for (const auto& [id, r] : table.records) {
    if (!r.child) continue;
    auto status = r.child->try_wait();
    if (!status || *status) continue;
    std::string line = r.recipe.program;
    for (const auto& a : r.recipe.args) line += " " + a;
    for (const auto& [n, v] : r.recipe.env) line += " " + n + "=" + v;
    out.push_back(std::move(line));
  }
  co_return out;
}

void emit_container_event(const core::OutboundSender& outbound, std::string_view node_id, std::string_view event,
                          std::string_view container_id, std::string_view container_name) {
  Json payload = Json::object();
  payload["nodeId"] = node_id;
  payload["event"] = event;
  payload["containerId"] = container_id;
  payload["containerName"] = container_name;
  core::emit_event_value(outbound, "worker:container_event", std::move(payload));
}

}  // namespace quorvel::workload
