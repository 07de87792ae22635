/*
 * Decides whether a host folder may be bind-mounted and words the refusal when it may not. The
 * source is trimmed, resolved to its canonical path and put to the browse policy; the result is a
 * variant with one type per verdict. The text helpers visit that variant, and the string form
 * gives callers either the path or the reason.
 */
#include "cache/bind_mount_check.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cache/layout.hpp"

namespace quorvel::cache {

BindMountCheck check_bind_mount_source(std::string_view source) {
  const std::string_view trimmed = base::trim_unicode_whitespace(source);
  if (trimmed.empty()) return BindMountEmpty{};
  std::error_code ec;
  // The folder has to exist, and links are resolved before the policy looks: a link at /data/x
  // that leads to /etc is judged as /etc. The path returned is the one that was judged.
  const std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(std::string(trimmed)), ec);
  if (ec) return BindMountUnresolvable{std::string(trimmed), ec.message()};
  BrowseVerdict verdict = classify_browse_path(canonical.native());
  if (verdict.kind != BrowseKind::allowed) return BindMountRefused{std::move(verdict.message)};
  return BindMountUsable{canonical.string()};
}

namespace {

struct RefusalText {
  std::string operator()(const BindMountUsable&) const { return {}; }
  std::string operator()(const BindMountEmpty&) const { return "refusing an empty bind-mount source"; }
  std::string operator()(const BindMountUnresolvable& u) const {
    return fmt::format("refusing to bind-mount {}: cannot resolve path ({})", u.source, u.error);
  }
  std::string operator()(const BindMountRefused& r) const { return r.explanation; }
};

}  // namespace

std::string bind_mount_refusal_text(const BindMountRefusal& refusal) { return std::visit(RefusalText{}, refusal); }

std::string bind_mount_refusal_text(const BindMountCheck& check) { return std::visit(RefusalText{}, check); }

std::expected<std::string, std::string> usable_bind_mount_source(std::string_view source) {
  BindMountCheck check = check_bind_mount_source(source);
  if (auto* usable = std::get_if<BindMountUsable>(&check)) return std::move(usable->canonical);
  return std::unexpected(bind_mount_refusal_text(check));
}

}  // namespace quorvel::cache
