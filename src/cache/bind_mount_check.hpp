// The one check every host folder passes before the worker bind-mounts it into a container:
// the path as the kernel resolves it, under the node's fixed host-path policy.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/manifest.hpp"

namespace quorvel::cache {

using core::is_non_blank;

struct BindMountUsable {
  std::string canonical;  // absolute, every link resolved
};
struct BindMountEmpty {};
struct BindMountUnresolvable {
  std::string source;  // trimmed
  std::string error;
};
struct BindMountRefused {
  std::string explanation;  // the policy verdict's text
};

using BindMountCheck = std::variant<BindMountUsable, BindMountEmpty, BindMountUnresolvable, BindMountRefused>;
using BindMountRefusal = std::variant<BindMountEmpty, BindMountUnresolvable, BindMountRefused>;

// Blocks on the file system (one canonicalisation).
BindMountCheck check_bind_mount_source(std::string_view source);

std::string bind_mount_refusal_text(const BindMountRefusal& refusal);
// The refusal text of a check that is not usable; empty for a usable one.
std::string bind_mount_refusal_text(const BindMountCheck& check);

// The canonical path of a usable source, or the refusal text.
std::expected<std::string, std::string> usable_bind_mount_source(std::string_view source);

}  // namespace quorvel::cache
