// Reading WorkerConfig from the environment, with the shared environment rules and the
// node-id file that keeps a node's id across starts when NODE_ID is not given.
#include "core/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace quorvel::core {
namespace {

constexpr std::string_view kConfigLog = "gpu_quorvel_worker::core::config";
constexpr std::string_view kNodeIdFileName = "/.gpu-quorvel-node-id";
constexpr std::string_view kNodeIdFallbackPath = "/tmp/.gpu-quorvel-node-id";
// Not a secret: readable like a file the process would create with the usual umask.
constexpr mode_t kNodeIdFileMode = 0644;

// An optional "+" and ASCII digits, nothing else, no greater than `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string> split_controller_urls(std::string_view value) {
  std::vector<std::string> urls;
  while (true) {
    auto comma = value.find(',');
    auto piece = base::trim_unicode_whitespace(value.substr(0, comma));
    if (!piece.empty()) urls.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return urls;
}

// An object of strings and nothing else; any failure gives no labels at all.
std::map<std::string, std::string> parse_node_labels(std::string_view value) {
  // The JSON reader would skip a byte-order mark; the value must be the document alone.
  if (value.starts_with("\xEF\xBB\xBF")) return {};
  auto doc = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  std::map<std::string, std::string> labels;
  for (auto& [key, v] : doc.items()) {
    if (!v.is_string()) return {};
    labels.emplace(key, v.get<std::string>());
  }
  return labels;
}

// The trimmed content of the node-id file when it is ours to trust.
std::optional<std::string> read_node_id_file(const std::filesystem::path& path) {
  base::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  std::string content;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  if (!base::is_valid_utf8(content)) return std::nullopt;
  auto id = base::trim_unicode_whitespace(content);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto value = parse_unsigned(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<std::uint16_t> parse_listener_port(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  auto value = parse_unsigned(text, 65535);
  if (!value || *value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::size_t parse_listener_limit(std::string_view variable, std::optional<std::string_view> text,
                                 std::size_t fallback, std::size_t ceiling) {
  if (!text) return fallback;
  auto value = parse_unsigned(*text, ceiling);
  if (value && *value >= 1) return static_cast<std::size_t>(*value);
  // The rejected text stays out of the log: it is whatever the environment held.
  log::warn(kConfigLog, "invalid listener connection limit; using default",
            {{"variable", variable}, {"default", fallback}, {"ceiling", ceiling}});
  return fallback;
}

std::size_t env_listener_limit(const char* name, std::size_t fallback, std::size_t ceiling) {
  auto value = env_text(name);
  return parse_listener_limit(name, value ? std::optional<std::string_view>(*value) : std::nullopt,
                              fallback, ceiling);
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_non_empty(const char* name) {
  auto value = env_text(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> env_non_blank(const char* name) {
  auto value = env_text(name);
  if (!value || base::trim_unicode_whitespace(*value).empty()) return std::nullopt;
  return value;
}

std::uint16_t env_port(const char* name, std::uint16_t fallback) {
  auto value = env_non_empty(name);
  if (!value) return fallback;
  return parse_port(*value).value_or(fallback);
}

std::uint16_t env_listener_port(const char* name, std::uint16_t fallback) {
  auto value = env_text(name);
  if (!value) return fallback;
  return parse_listener_port(*value).value_or(fallback);
}

std::uint16_t data_port() { return env_listener_port("VREL_DATA_PORT", 8300); }

bool data_gateway_enabled() {
  const auto value = env_text("VREL_DATA_GATEWAY");
  if (!value) return true;
  return !base::equals_ascii_nocase(*value, "off");
}

std::filesystem::path runtime_dir() {
  if (auto dir = env_non_empty("VREL_RUNTIME_DIR")) return *dir;
  return "/run/gpu-quorvel";
}

std::filesystem::path node_id_file_path() {
  if (auto home = env_text("HOME")) return *home + std::string(kNodeIdFileName);
  return std::string(kNodeIdFallbackPath);
}

std::string load_or_create_node_id(const std::filesystem::path& path) {
  if (auto id = read_node_id_file(path)) return *id;
  // The random generator aborts the process when the system cannot supply randomness: a
  // node without it cannot make keys or speak TLS either.
  std::string id = base::crypto::random_uuid_v4();
  // Replaced atomically: the rename swaps the directory entry, so a link planted at the
  // path is replaced rather than followed.
  (void)base::fs::replace_file_atomically(path, id, kNodeIdFileMode);
  return id;
}

WorkerConfig read_worker_config() {
  WorkerConfig config;
  if (auto urls = env_non_empty("VREL_CONTROLLER_URLS")) {
    config.controller_urls = split_controller_urls(*urls);
  }
  if (auto labels = env_non_empty("NODE_LABELS")) config.node_labels = parse_node_labels(*labels);
  if (auto discovery = env_non_empty("DISCOVERY_ENABLED")) {
    config.discovery_enabled = *discovery != "false";
  } else {
    config.discovery_enabled = config.controller_urls.empty();
  }
  config.cluster = env_non_empty("VREL_CLUSTER").value_or("default");
  config.discovery_port = env_port("VREL_DISCOVERY_PORT", 48700);
  config.display_name = env_non_empty("NODE_DISPLAY_NAME").value_or("");
  config.health_port = env_port("VREL_WORKER_HEALTH_PORT", 8001);
  config.health_bind = env_non_empty("VREL_HEALTH_BIND").value_or("127.0.0.1");
  config.self_enroll_file = env_non_empty("VREL_SELF_ENROLL_FILE");
  if (auto node_id = env_non_empty("NODE_ID")) {
    config.node_id = *node_id;
  } else {
    config.node_id = load_or_create_node_id(node_id_file_path());
  }
  return config;
}

}  // namespace quorvel::core
