// How supervision, a wait for the exit and a start again share an engine's exit, and how a
// stop that races it ends. "Under the lock" means the table lock.
//
// Reaping: ChildProcess::try_wait reaps with WNOHANG and keeps the exit, so a child is reaped
// once and every later look sees that exit, never a reused pid. Whoever holds the record under
// the lock may look (supervision, a wait, a start again, the census); a stop looks only once
// it has taken the record out of the table; a start again reaps an engine it spawned for a
// record that vanished meanwhile (the table never held it). To supervision, a wait and a start
// again a failed waitpid reads as still running.
//
// Recording the exit: a stop records its own (below); otherwise only take_exit, under the
// lock, called by whichever of supervision, a wait and a start again first sees the ended
// child. It sets `finished`, so every later take_exit gets nothing and the exit is handled
// once; its caller runs finish_exit after the lock, and the clean-up counts as running from
// take_exit until finish_exit has ended.
//
// A start again spawns only once settle_exit finds no clean-up of the id running, whoever took
// the exit (a wait answers "ended" only then too), so a late release of the old run never hits
// the new one. It then reopens the record under the lock and asks there for a supervisor. A
// running supervision task lets its claim go only under the lock (exit taken, record gone, or
// finished without a child), so either the old task still holds the claim and watches the new
// engine, or it has let go and a new task starts.
//
// A stop racing an exit: the stop takes the record out of the table first, under the lock.
// If take_exit came first, its finish_exit goes on ("died" is sent as usual); the stop finds
// no child or group to end and only repeats the GPU release, route removal and persist. If
// the stop came first, nobody else sees the record until the stop puts it back finished (when
// it is kept): the stop reaps and records the exit itself, no "died" is sent, and a later
// wait answers "ended" with that exit. A start again that finds the record gone after
// spawning kills its engine again.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "workload/process_workloads.hpp"

namespace quorvel::workload {

// Counts one clean-up as running for as long as it exists.
class CleanupRunning;

// What follows an exit once the table lock is released.
struct ExitCleanup {
  std::string workload_id;
  std::optional<std::filesystem::path> state_file;
  std::string launch_name;
  core::SharedModuleContext context;
  SharedWorkloadHooks hooks;
  std::shared_ptr<CleanupRunning> running;
};

// Under the table lock: when the record's engine has ended and nobody has handled that yet,
// marks it handled (and kills what is left of its group) and returns the rest of the work.
// Whoever sees an exit first (supervision, a wait, a start) handles it, so it is handled once.
std::optional<ExitCleanup> take_exit(const std::string& workload_id, ProcessWorkload& r);
// Routes and metrics target removed, GPUs released, the table persisted, "died" sent (when the
// cleanup knows a context).
asio::awaitable<void> finish_exit(ExitCleanup cleanup);
// Returns once no clean-up of an exit of this workload is running.
asio::awaitable<void> settle_exit(const std::string& workload_id);

}  // namespace quorvel::workload
