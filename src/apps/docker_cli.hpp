// The docker command-line program as the host application container and its proxy drive it:
// one child process per call, its output captured. Every call blocks its thread until the
// child exits; callers run on the blocking pool or on threads of their own.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::apps {

struct ProgramOutput {
  std::string stdout_text;  // invalid UTF-8 replaced
  std::string stderr_text;
  bool success = false;     // exited normally with status 0

  // The standard error trimmed, as failure messages quote it.
  std::string trimmed_stderr() const;
};
using DockerCliOutput = ProgramOutput;

// Runs `program` (searched on PATH) with empty standard input and both outputs captured;
// waits without a time limit. The error is the operating system's text.
// `env` ("NAME=value" entries) replaces the worker's environment when given.
std::expected<ProgramOutput, std::string> run_program(const std::string& program, const std::vector<std::string>& args,
                                                      std::optional<std::vector<std::string>> env = std::nullopt);

// run_program("docker", args, env); the error reads "failed to exec docker: <cause>".
std::expected<DockerCliOutput, std::string> run_docker_cli(const std::vector<std::string>& args,
                                                           std::optional<std::vector<std::string>> env = std::nullopt);
std::expected<DockerCliOutput, std::string> run_docker_args(std::initializer_list<std::string_view> args);

// "docker pull -- image" under a deadline (600 s), polled every 500 ms.
std::expected<void, std::string> docker_pull_with_deadline(std::string_view image,
                                                           std::chrono::seconds deadline = std::chrono::seconds(600));

bool image_present(std::string_view image);

struct AppContainerState {
  std::string status;
  std::optional<std::string> health;
  std::optional<std::string> image;
  std::optional<std::string> address;
  bool exists = false;
  bool running = false;
};
AppContainerState inspect_app_container(std::string_view name);
// The state of a "docker inspect" output (the absent value when it is not an inspect array).
AppContainerState parse_app_container_inspect(std::string_view output);

inline constexpr std::string_view kProxySpecLabel = "io.dadirazodu.proxy-spec";

struct LabeledContainerState {
  bool exists = false;
  std::string state;
  std::string label;
};
LabeledContainerState inspect_container_status_label(std::string_view name);
// "<state>|<label>" as the status-label template prints it.
LabeledContainerState parse_status_label(std::string_view output);

// The last 40 log lines (standard output, then standard error), trimmed; empty when docker
// cannot be run.
std::string container_log_tail(std::string_view name);

// Stops the container and renames it to `failed_name`; the kept note, or empty when the
// rename failed and the container was removed instead.
std::string keep_failed_container(std::string_view name, std::string_view failed_name);

void restore_previous_container(std::string_view name, std::string_view aside_name, bool existed, bool was_running);

}  // namespace quorvel::apps
