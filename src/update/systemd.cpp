// MAINPID transfer with a BARRIER=1 pipe, and the supervision check.
#include "update/systemd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/utf8.hpp"
#include "link/systemd_notify.hpp"

namespace quorvel::update {

using base::fs::UniqueFd;

namespace {

// Hands the role of the unit's main process to another pid and checks beforehand whether that can
// work. transfer_main_pid sends MAINPID, then a barrier message carrying the write end of a pipe,
// and takes end of file on the read end as the acknowledgement. check_systemd_supervision reaches
// its verdict from the environment, this process's cgroup, systemctl and a trial connection;
// require_systemd_supervision turns a verdict that is not ready into an error. No state is kept
// between calls.
constexpr int kBarrierTimeoutMs = 5000;
constexpr std::string_view kNoNotifySocket = "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all";

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// Only the SystemdIo kind carries its error code over; other kinds keep just their context text.
HandoverError from_link(const link::SystemdNotifyError& e) {
  if (e.kind == link::SystemdNotifyError::Kind::SystemdIo) return systemd_io_error(e.context, e.error);
  return HandoverError::systemd(e.context);
}

HandoverResult<UniqueFd> connect(std::string_view address) {
  auto fd = link::connect_notify_socket(address);
  if (!fd) return std::unexpected(from_link(fd.error()));
  return std::move(*fd);
}

struct ProgramOutput {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads a pipe to its end into `into`.
void drain(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop, so after an error the caller gets whatever
    // text had arrived.
    if (n <= 0) return;
    into.append(buffer, static_cast<std::size_t>(n));
  }
}

// An error here means the spawn or the wait failed. A systemctl that ran and failed still yields a
// result, whose status is the raw wait status and must be decoded with WIFEXITED and WEXITSTATUS.
std::expected<ProgramOutput, std::string> run_systemctl(const std::string& unit) {
  base::proc::SpawnRequest request;
  request.program = "systemctl";
  request.args = {"show", "--property=NotifyAccess", "--value", unit};
  request.search_path = true;
  auto child = base::proc::spawn(request);
  if (!child) return std::unexpected(base::fs::errno_text(child.error()));
  const pid_t pid = child->pid;
  UniqueFd out_r = std::move(child->out);
  UniqueFd err_r = std::move(child->err);
  ProgramOutput result;
  // Both pipes are small; reading stdout to its end first cannot dead-lock unless systemctl
  // writes more than a pipe's worth of errors, which it does not.
  drain(out_r.get(), result.out);
  drain(err_r.get(), result.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(base::fs::errno_text(errno));
  }
  result.status = status;
  return result;
}

// Takes the last path component of each cgroup line and returns the first that ends in ".service":
// "0::/system.slice/demo.service" gives "demo.service". A line whose path goes deeper than the
// service does not match, and nullopt results if none does.
std::optional<std::string> service_unit() {
  auto text = base::fs::read_file("/proc/self/cgroup");
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    const auto slash = line.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? line : line.substr(slash + 1);
    if (last.ends_with(".service")) return std::string(last);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

}  // namespace

HandoverResult<> transfer_main_pid(std::uint32_t pid) {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  // Without INVOCATION_ID either, the process counts as not run by systemd and the transfer
  // succeeds without sending anything. With it, the missing socket is an error.
  if (socket_name == nullptr) {
    if (std::getenv("INVOCATION_ID") == nullptr) return {};
    return std::unexpected(HandoverError::systemd(std::string(kNoNotifySocket)));
  }
  if (!base::is_valid_utf8(socket_name)) return std::unexpected(HandoverError::systemd("NOTIFY_SOCKET is not valid UTF-8"));
  auto sock = connect(socket_name);
  if (!sock) return std::unexpected(std::move(sock.error()));
  const std::string message = fmt::format("MAINPID={}\nSTATUS=Worker handover generation active", pid);
  if (::send(sock->get(), message.data(), message.size(), MSG_NOSIGNAL) < 0) {
    return std::unexpected(systemd_io_error("send systemd MainPID notification", errno_code(errno)));
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(systemd_io_error("create systemd barrier pipe", errno_code(errno)));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  // The buffer is read and written through cmsghdr pointers, so it needs that type's alignment,
  // which a plain char array does not promise.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  static_assert(sizeof(control) >= CMSG_SPACE(sizeof(int)));
  char barrier[] = "BARRIER=1";
  // The terminating NUL is left out: the array has 10 bytes, 9 are sent.
  iovec iov{barrier, sizeof(barrier) - 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* header = CMSG_FIRSTHDR(&msg);
  if (header == nullptr) return std::unexpected(HandoverError::systemd("construct systemd barrier control message"));
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts; on 64-bit Linux that is 20
  // against 24 bytes for one int.
  header->cmsg_len = CMSG_LEN(sizeof(int));
  const int passed = write_end.get();
  std::memcpy(CMSG_DATA(header), &passed, sizeof(int));
  if (::sendmsg(sock->get(), &msg, MSG_NOSIGNAL) < 0) {
    return std::unexpected(systemd_io_error("send systemd notification barrier", errno_code(errno)));
  }
  // Our copy must be closed before waiting. The read end reports end of file only when no write
  // end is open, so keeping this one would make each transfer run into the timeout.
  write_end.reset();

  pollfd waiting{read_end.get(), POLLIN | POLLHUP, 0};
  for (;;) {
    const int ready = ::poll(&waiting, 1, kBarrierTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(systemd_io_error("wait for systemd notification barrier", errno_code(errno)));
    // Zero from poll means nothing happened for 5000 ms. The MAINPID message has already been sent
    // by then, so this error does not mean the main pid is unchanged.
    if (ready == 0) return std::unexpected(HandoverError::systemd("systemd did not acknowledge the MainPID notification within 5s"));
    break;
  }
  // poll also wakes for data, so one read decides: 0 bytes is the end of file that confirms the
  // barrier, and an actual byte is an error.
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::read(read_end.get(), &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(systemd_io_error("read systemd notification barrier", errno_code(errno)));
  if (n > 0) return std::unexpected(HandoverError::systemd("systemd barrier pipe returned unexpected data"));
  return {};
}

// The checks run from cheap to costly and the first failure supplies the detail text. Outside
// systemd the verdict is not required yet ready, so require_systemd_supervision lets such a worker
// pass.
SupervisionVerdict check_systemd_supervision() {
  if (std::getenv("INVOCATION_ID") == nullptr) {
    return {"worker is not supervised by systemd; MainPID transfer is not required", false, true};
  }
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  if (socket_name == nullptr) return {std::string(kNoNotifySocket), true, false};
  if (*socket_name == '\0') return {"systemd exposed an empty NOTIFY_SOCKET", true, false};
  if (!base::is_valid_utf8(socket_name)) return {"NOTIFY_SOCKET is not valid UTF-8", true, false};
  auto unit = service_unit();
  if (!unit) return {"cannot determine the worker systemd unit from /proc/self/cgroup", true, false};
  auto ran = run_systemctl(*unit);
  if (!ran) return {fmt::format("cannot inspect NotifyAccess for systemd unit {}: {}", *unit, ran.error()), true, false};
  // WIFEXITED comes first because the exit code has meaning only for a normal exit; a systemctl
  // ended by a signal is reported as a failure too.
  if (!WIFEXITED(ran->status) || WEXITSTATUS(ran->status) != 0) {
    return {fmt::format("cannot inspect NotifyAccess for systemd unit {}: {}", *unit,
                        base::trim_ascii_whitespace(base::utf8_lossy(ran->err))),
            true, false};
  }
  const std::string value(base::trim_ascii_whitespace(base::utf8_lossy(ran->out)));
  // Other NotifyAccess values make systemd ignore notifications from some or all of the unit's
  // processes.
  if (value != "all") {
    return {fmt::format("systemd unit {} has NotifyAccess={}; reinstall it with NotifyAccess=all", *unit, value), true, false};
  }
  const char* again = std::getenv("NOTIFY_SOCKET");
  if (again != nullptr) {
    if (!base::is_valid_utf8(again)) return {"NOTIFY_SOCKET is not valid UTF-8", true, false};
    // A trial connection only: nothing is sent, and the descriptor is closed when sock leaves
    // scope.
    auto sock = connect(again);
    if (!sock) return {sock.error().message(), true, false};
  }
  return {"systemd notification socket is available for acknowledged MainPID transfers", true, true};
}

HandoverResult<> require_systemd_supervision() {
  auto verdict = check_systemd_supervision();
  if (!verdict.ready) return std::unexpected(HandoverError::systemd(std::move(verdict.detail)));
  return {};
}

}  // namespace quorvel::update
