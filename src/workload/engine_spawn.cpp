// How an engine process is spawned (cleaned environment, its own process group, captured
// output) and how its group is signalled.
#include "workload/process_workloads.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_task.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/utf8.hpp"

// Turns a launch recipe into a running engine: the host's variables are filtered and merged with
// the recipe's, the child is started as leader of its own process group, and one reader task per
// pipe copies its output into a shared buffer. The spawn returns without waiting for those tasks,
// which run until their pipe closes or fails. Signals go to the whole group, so helpers that the
// engine started and that stayed in it are reached too.
extern char** environ;

namespace quorvel::workload {
namespace {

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

// Pipe and buffer are held by value in the coroutine frame, so they outlive the caller. End of
// file arrives as an error code like a real failure, and only after every process holding the
// write end has closed it, which can be later than the engine's own exit.
asio::awaitable<void> read_output(std::shared_ptr<asio::posix::stream_descriptor> pipe,
                                  std::shared_ptr<EngineOutputBuffer> buffer) {
  std::array<char, 4096> chunk{};
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await pipe->async_read_some(asio::buffer(chunk),
                                                         asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) buffer->append(std::string_view(chunk.data(), n));
    if (ec) break;
  }
  buffer->reader_ended();
}

}  // namespace

std::vector<std::string> engine_environment(const std::vector<std::string>& host, const SpawnRecipe& recipe) {
  std::vector<std::pair<std::string, std::string>> vars;
  // Replaces in place, so a name appears once and the last setter wins: CUDA_VISIBLE_DEVICES=0,1
  // from the host with gpu_ids "3" ends as CUDA_VISIBLE_DEVICES=3.
  auto set = [&vars](std::string_view name, std::string_view value) {
    for (auto& [n, v] : vars)
      if (n == name) {
        v = value;
        return;
      }
    vars.emplace_back(name, value);
  };
  for (const auto& entry : host) {
    // The first "=" splits the entry, so a value may itself contain "=".
    const auto eq = entry.find('=');
    if (eq == std::string::npos || !base::is_valid_utf8(entry)) continue;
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
                                               "spawn engine process: " + base::fs::errno_text(err)});
  };
  std::vector<std::string> host;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) host.emplace_back(*e);
  base::proc::SpawnRequest request;
  request.program = recipe.program;
  request.args = recipe.args;
  request.search_path = true;
  request.capture_stdout = true;
  // The child's pid thus doubles as its group id, which the workload record relies on when it
  // stores the pid as pgid.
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
  // Each reader is counted before its task is launched; counted inside the task, readers_ended()
  // could see zero and complete before any output was read. release() hands the descriptor over to
  // the stream, which closes it from then on.
  for (base::fs::UniqueFd* fd : {&out_r, &err_r}) {
    auto pipe = std::make_shared<asio::posix::stream_descriptor>(ex, fd->release());
    spawned.output->reader_started();
    base::spawn(ex, read_output(std::move(pipe), spawned.output));
  }
  return spawned;
}

void signal_process_group(std::int32_t pgid, int signal) {
  // The negated id gives kill a special meaning at the low end: 0 would hit the worker's own
  // group, 1 would become -1 and hit every process the worker may signal, and a negative id would
  // turn into a single pid.
  if (pgid <= 1 || pgid == static_cast<std::int32_t>(::getpgrp())) return;
  (void)::kill(-pgid, signal);
}

}  // namespace quorvel::workload
