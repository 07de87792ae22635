/*
 * Runs programs as child processes and builds the docker container and image operations on top. A
 * call starts a child, collects its output through pipes, reaps it and returns the text with a
 * success flag. In run_program and its docker wrappers the error return means the child could not
 * be started, while a non-zero exit only clears the flag, so callers test both. Inspecting is
 * split in two: one function runs docker, another turns its text into a state struct. Nothing is
 * remembered between calls; what lasts is the state of the containers themselves.
 */
#include "apps/docker_cli.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/utf8.hpp"

namespace quorvel::apps {
namespace {

using base::fs::UniqueFd;

// Starts `program` from PATH; standard output is captured or discarded, standard error captured.
std::expected<base::proc::SpawnedChild, std::string> spawn_child(const std::string& program,
                                                                 const std::vector<std::string>& args,
                                                                 bool capture_stdout,
                                                                 std::optional<std::vector<std::string>> env = std::nullopt) {
  base::proc::SpawnRequest request;
  request.program = program;
  request.args = args;
  request.env = std::move(env);
  request.search_path = true;
  request.capture_stdout = capture_stdout;
  auto child = base::proc::spawn(request);
  if (!child) return std::unexpected(base::fs::errno_text(child.error()));
  return std::move(*child);
}

// Reads what is available from `fd` into `sink`; false at end of file or on an error.
bool drain_some(int fd, std::string& sink) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // On a non-blocking descriptor an empty pipe also ends here (EAGAIN), so false can mean
    // "nothing more right now"; docker_pull_with_deadline relies on that to leave its drain loops.
    return false;
  }
}

// The child's wait status; a child that cannot be waited for counts as failed.
int wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return -1;
  }
}

// The -1 of wait_child is ruled out before the wait macros see it. A child killed by a signal
// fails WIFEXITED and so counts as failed too.
bool exited_zero(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace

std::string ProgramOutput::trimmed_stderr() const { return std::string(base::trim_ascii_whitespace(stderr_text)); }

// Both pipes are read in one loop: reading one to its end first could leave the child blocked on
// the other once that pipe is full.
std::expected<ProgramOutput, std::string> run_program(const std::string& program, const std::vector<std::string>& args,
                                                      std::optional<std::vector<std::string>> env) {
  auto child = spawn_child(program, args, true, std::move(env));
  if (!child) return std::unexpected(std::move(child.error()));
  std::string out;
  std::string err;
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    pollfd fds[2] = {{child->out.get(), POLLIN, 0}, {child->err.get(), POLLIN, 0}};
    // poll gets only the open pipes: with standard output closed it starts at fds[1] with a count
    // of 1, and the skipped entry keeps revents 0.
    pollfd* first = out_open ? &fds[0] : &fds[1];
    const nfds_t count = (out_open && err_open) ? 2 : 1;
    if (::poll(first, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A closed pipe may report POLLHUP without POLLIN; it has to lead to a read as well, since
    // that read finds the end of file and ends the loop.
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) out_open = drain_some(child->out.get(), out);
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) err_open = drain_some(child->err.get(), err);
  }
  const int status = wait_child(child->pid);
  // The conversion runs on the whole text, so a multi-byte character split between two reads stays
  // intact.
  return ProgramOutput{base::utf8_lossy(out), base::utf8_lossy(err), exited_zero(status)};
}

std::expected<DockerCliOutput, std::string> run_docker_cli(const std::vector<std::string>& args,
                                                           std::optional<std::vector<std::string>> env) {
  auto out = run_program("docker", args, std::move(env));
  if (!out) return std::unexpected(fmt::format("failed to exec docker: {}", out.error()));
  return out;
}

std::expected<DockerCliOutput, std::string> run_docker_args(std::initializer_list<std::string_view> args) {
  std::vector<std::string> owned;
  owned.reserve(args.size());
  for (const auto a : args) owned.emplace_back(a);
  return run_docker_cli(owned);
}

std::expected<void, std::string> docker_pull_with_deadline(std::string_view image, std::chrono::seconds deadline) {
  auto child = spawn_child("docker", {"pull", "--", std::string(image)}, false);
  if (!child) return std::unexpected(fmt::format("failed to exec docker: {}", child.error()));
  // Non-blocking reads keep a silent docker from holding this thread past the deadline.
  const int flags = ::fcntl(child->err.get(), F_GETFL);
  ::fcntl(child->err.get(), F_SETFL, flags | O_NONBLOCK);
  const auto started = std::chrono::steady_clock::now();
  std::string err;
  for (;;) {
    // Emptied every round, so docker cannot stall on a full error pipe while it is being polled.
    while (drain_some(child->err.get(), err)) {
    }
    int status = 0;
    const pid_t done = ::waitpid(child->pid, &status, WNOHANG);
    if (done < 0 && errno != EINTR) {
      // Saved first, because kill and waitpid below may overwrite errno.
      const int code = errno;
      ::kill(child->pid, SIGKILL);
      wait_child(child->pid);
      return std::unexpected(fmt::format("cannot wait for docker: {}", base::fs::errno_text(code)));
    }
    if (done == child->pid) {
      ::fcntl(child->err.get(), F_SETFL, flags);
      // Picks up what docker wrote between the last drain and its exit. The descriptor is blocking
      // again, so this reads to the end of file.
      while (drain_some(child->err.get(), err)) {
      }
      if (exited_zero(status)) return {};
      return std::unexpected(fmt::format("docker pull failed: {}", base::trim_ascii_whitespace(base::utf8_lossy(err))));
    }
    // Tested only after the exit check, so a pull found finished in the same round still counts as
    // done. With the half-second sleep, a 600 s deadline is noticed shortly after it passes.
    if (std::chrono::steady_clock::now() - started >= deadline) {
      ::kill(child->pid, SIGKILL);
      wait_child(child->pid);
      return std::unexpected(fmt::format("docker {} gave up after {}s", "pull", deadline.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// Also false when docker itself cannot be run; "not present" and "could not ask" look the same to
// the caller.
bool image_present(std::string_view image) {
  auto out = run_docker_args({"image", "inspect", "--", image});
  return out && out->success;
}

namespace {

// The pointer refers into `v` and is valid only while `v` lives unchanged. Null stands for both
// "not an object" and "no such key", which lets lookups be chained.
const base::json::Json* member(const base::json::Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const base::json::Json* v, std::string_view key) {
  if (v == nullptr) return std::nullopt;
  const auto* m = member(*v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

}  // namespace

AppContainerState inspect_app_container(std::string_view name) {
  // The type is fixed because an image may carry the same name. A failed call gives the default
  // state, in which exists is false.
  auto out = run_docker_args({"inspect", "--type", "container", "--", name});
  if (!out || !out->success) return {};
  return parse_app_container_inspect(out->stdout_text);
}

AppContainerState parse_app_container_inspect(std::string_view text) {
  AppContainerState state;
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_array() || parsed->empty()) return state;
  const auto& first = (*parsed)[0];
  const auto* settings = member(first, "NetworkSettings");
  if (const auto* networks = settings ? member(*settings, "Networks") : nullptr; networks && networks->is_object()) {
    // The first non-empty address wins; networks with an empty one are passed over, as for a
    // container that is not running.
    for (const auto& [key, net] : networks->items()) {
      auto ip = text_member(&net, "IPAddress");
      if (ip && !ip->empty()) {
        state.address = std::move(ip);
        break;
      }
    }
  }
  if (!state.address) {
    auto ip = text_member(settings, "IPAddress");
    if (ip && !ip->empty()) state.address = std::move(ip);
  }
  const auto* st = member(first, "State");
  if (const auto* running = st ? member(*st, "Running") : nullptr; running && running->is_boolean()) {
    state.running = running->get<bool>();
  }
  state.status = text_member(st, "Status").value_or("");
  state.health = text_member(st ? member(*st, "Health") : nullptr, "Status");
  state.image = text_member(member(first, "Config"), "Image");
  state.exists = true;
  return state;
}

LabeledContainerState inspect_container_status_label(std::string_view name) {
  // fmt halves the doubled braces, so docker receives {{.State.Status}}|{{index .Config.Labels
  // "<label>"}}. The index form is needed because the label's key contains dots and a hyphen.
  const std::string format = fmt::format("{{{{.State.Status}}}}|{{{{index .Config.Labels \"{}\"}}}}", kProxySpecLabel);
  auto out = run_docker_args({"inspect", "--type", "container", "-f", format, "--", name});
  if (!out || !out->success) return {};
  return parse_status_label(out->stdout_text);
}

LabeledContainerState parse_status_label(std::string_view output) {
  const std::string_view text = base::trim_ascii_whitespace(output);
  LabeledContainerState state;
  state.exists = true;
  const auto bar = text.find('|');
  // Only the first bar splits: "running|a|b" gives state "running" and label "a|b". Without a bar
  // the whole text is the state and the label stays empty.
  state.state = std::string(text.substr(0, bar));
  if (bar != std::string_view::npos) state.label = std::string(base::trim_ascii_whitespace(text.substr(bar + 1)));
  // A missing label prints as "<no value>" with some docker clients.
  if (state.label == "<no value>") state.label.clear();
  return state;
}

std::string container_log_tail(std::string_view name) {
  auto out = run_docker_args({"logs", "--tail", "40", "--", name});
  if (!out) return {};
  return std::string(base::trim_ascii_whitespace(out->stdout_text + out->stderr_text));
}

std::string keep_failed_container(std::string_view name, std::string_view failed_name) {
  (void)run_docker_args({"stop", "--", name});
  // The rename keeps the container for reading its logs and frees `name` for the previous one. If
  // it fails, the forced removal below is the other way to free the name.
  auto renamed = run_docker_args({"rename", "--", name, failed_name});
  if (renamed && renamed->success) {
    return fmt::format("\nthe failed container is kept, stopped, as {} — full log: docker logs {}", failed_name, failed_name);
  }
  (void)run_docker_args({"rm", "-f", "--", name});
  return {};
}

// `name` must be free by now, or docker refuses the rename. A container that was stopped before
// the update gets its name back but is not started.
void restore_previous_container(std::string_view name, std::string_view aside_name, bool existed, bool was_running) {
  if (!existed) return;
  (void)run_docker_args({"rename", "--", aside_name, name});
  if (was_running) (void)run_docker_args({"start", "--", name});
}

}  // namespace quorvel::apps
