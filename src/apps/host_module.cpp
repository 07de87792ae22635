/*
 * Answers two commands on host folders: listing the folders under a path and creating one. Both
 * take the path from the payload, check its form, resolve it through its nearest existing ancestor
 * and ask the browse policy about the result, then ask again about the canonical path once the
 * folder exists. Listing turns a refusal into an ordinary reply with an error text, while creation
 * returns a CommandError. Creation goes through a plan and a held CreatedDir, so a refusal after
 * the fact can take back the levels it made. Nothing is remembered between calls.
 */
#include "apps/host_module.hpp"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "apps/host_dirs.hpp"
#include "base/utf8.hpp"
#include "cache/layout.hpp"
#include "link/process_facts.hpp"

namespace quorvel::apps {

using core::CommandError;
using core::CommandResult;

namespace {

// The order matters: handle() compares with index 0 for creation and index 1 for browsing.
constexpr std::array<std::string_view, 2> kHostCommands = {"cmd:host_mkdir", "cmd:host_browse"};

// Linux file names are raw bytes, so this text can differ from the name on disk. It serves
// replies, messages and policy checks, while filesystem calls keep using the fs::path.
std::string path_text(const fs::path& p) { return base::utf8_lossy(p.native()); }

// A too_broad folder is published as "traversable": it can be browsed through, but host_mkdir
// refuses it. The allowed case leaves the switch so that the function ends in a return for any
// value.
std::string_view verdict_name(cache::BrowseKind kind) {
  switch (kind) {
    case cache::BrowseKind::denied:
      return "denied";
    case cache::BrowseKind::too_broad:
      return "traversable";
    case cache::BrowseKind::allowed:
      break;
  }
  return "selectable";
}

Json host_path_scope() { return Json{{"root", "/"}, {"reason", "Sensitive system trees are excluded by the fixed node policy."}}; }

Json browse_error_reply(std::string text) { return Json{{"error", std::move(text)}, {"scope", host_path_scope()}}; }

void add_verdict(Json& object, const cache::BrowseVerdict& verdict) {
  object["verdict"] = verdict_name(verdict.kind);
  object["reason"] = verdict.message;
}

// A payload that is no object, a missing key and a value that is no string all give an empty text.
// host_browse then starts at "/", while host_mkdir answers that the path is required.
std::string path_of(const Json& payload) {
  if (!payload.is_object()) return {};
  auto it = payload.find("path");
  if (it == payload.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Looks at the text only, without touching the disk. Since ".." is compared with whole components,
// /srv/a..b passes and /srv/../etc is refused. The path comes back untrimmed, so one with a
// leading space fails as not absolute.
std::expected<std::string, CommandError> check_host_path(const std::string& path) {
  if (base::trim_unicode_whitespace(path).empty()) return std::unexpected(CommandError::bad_payload("path is required"));
  if (!path.starts_with('/')) return std::unexpected(CommandError::bad_payload("path must be absolute"));
  for (const auto& part : fs::path(path)) {
    if (part == "..") return std::unexpected(CommandError::failed("path traversal ('..') is not allowed"));
  }
  return path;
}

// Resolves a path whose tail may not exist. If /srv is a link to /data and a/b is missing below
// it, `rest` grows from b to a/b and the result is /data/a/b, which is the place the policy must
// judge.
std::expected<fs::path, CommandError> resolve_host_path(const std::string& path) {
  fs::path ancestor = path;
  fs::path rest;
  std::error_code ec;
  while (!fs::exists(ancestor, ec)) {
    // Only the root has no relative part; its parent is itself, so climbing further would loop.
    if (!ancestor.has_relative_path()) {
      return std::unexpected(CommandError::failed("path has no resolvable absolute ancestor"));
    }
    rest = rest.empty() ? ancestor.filename() : ancestor.filename() / rest;
    ancestor = ancestor.parent_path();
  }
  const fs::path canonical = fs::canonical(ancestor, ec);
  if (ec) return std::unexpected(CommandError::failed(fmt::format("cannot resolve {}: {}", path_text(ancestor), ec.message())));
  // Appending an empty path would add a trailing slash, hence the separate case.
  return rest.empty() ? canonical : canonical / rest;
}

// Null marks the top, because parent_path() of the root gives the root again.
Json parent_of(const fs::path& p) {
  if (p == p.root_path()) return nullptr;
  return path_text(p.parent_path());
}

// Really opening the folder takes in whatever governs access for this process, which reading mode
// bits would not.
bool can_list(const fs::path& p) {
  DIR* dir = ::opendir(p.c_str());
  if (dir == nullptr) return false;
  ::closedir(dir);
  return true;
}

class HostModule final : public core::WorkerModule {
 public:
  std::string_view name() const override { return "host"; }
  std::span<const std::string_view> commands() const override { return kHostCommands; }
  core::ModuleStatus status(const core::ModuleContext&) override {
    if (link::engine_runtime_kind() == "process") return {"host filesystem controls unavailable in process runtime", name(), false};
    return {fmt::format("fixed browse scope {}; system paths excluded", "/"), name(), true};
  }
  asio::awaitable<CommandResult> handle(std::string_view type, Json payload, const core::ModuleContext&) override {
    if (type == kHostCommands[0]) co_return host_mkdir(payload);
    if (type == kHostCommands[1]) co_return host_browse(payload);
    co_return std::unexpected(CommandError::unavailable(fmt::format("host owns no command {}", type)));
  }
};

}  // namespace

std::shared_ptr<core::WorkerModule> make_host_module() { return std::make_shared<HostModule>(); }

Json host_browse(const Json& payload) {
  std::string path = path_of(payload);
  // Assigned as a count of characters: g++ 12 misreads the literal's copy as overflowing once
  // this is inlined with its callers.
  if (base::trim_unicode_whitespace(path).empty()) path.assign(1, '/');
  auto checked = check_host_path(path);
  if (!checked) return browse_error_reply(checked.error().message());
  auto resolved = resolve_host_path(path);
  if (!resolved) return browse_error_reply(resolved.error().message());
  // Judged before existence is looked at, so a denied path gets the refusal and not a reply saying
  // whether it exists.
  const cache::BrowseVerdict first = cache::classify_browse_path(path_text(*resolved));
  if (first.kind == cache::BrowseKind::denied) return browse_error_reply(first.message);
  std::error_code ec;
  const fs::path canonical = fs::canonical(*resolved, ec);
  // A path with a missing tail ends here: the reply has no folders but still carries the verdict
  // and the parent.
  if (ec) {
    Json reply = {{"path", path_text(*resolved)}, {"exists", false}, {"parent", parent_of(*resolved)},
                  {"dirs", Json::array()},        {"scope", host_path_scope()}};
    add_verdict(reply, first);
    return reply;
  }
  // The disk may have changed since the first verdict, so the path about to be listed is judged
  // itself.
  const cache::BrowseVerdict verdict = cache::classify_browse_path(path_text(canonical));
  if (verdict.kind == cache::BrowseKind::denied) return browse_error_reply(verdict.message);
  fs::directory_iterator it(canonical, ec);
  if (ec) return browse_error_reply(fmt::format("cannot read directory: {}", ec.message()));
  std::vector<Json> dirs;
  // A read error midway moves the iterator to its end, so the reply holds the folders gathered
  // until then.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = path_text(it->path().filename());
    if (name.starts_with('.') && name != ".cache") continue;
    // Links are resolved, so a link y to /srv/x is listed with name y, path /srv/x and the verdict
    // of /srv/x. The separate error code lets a dangling link be skipped without ending the loop.
    std::error_code entry_ec;
    const fs::path entry = fs::canonical(it->path(), entry_ec);
    if (entry_ec || !fs::is_directory(entry, entry_ec)) continue;
    const cache::BrowseVerdict entry_verdict = cache::classify_browse_path(path_text(entry));
    if (entry_verdict.kind == cache::BrowseKind::denied) continue;
    Json item = {{"name", name}, {"path", path_text(entry)}};
    add_verdict(item, entry_verdict);
    // A folder that cannot be opened stays in the list with a note, unlike a denied one, which is
    // left out.
    if (!can_list(entry)) item["error"] = "permission denied";
    dirs.push_back(std::move(item));
  }
  // Plain byte order: "Zeta" comes before "alpha".
  std::stable_sort(dirs.begin(), dirs.end(), [](const Json& a, const Json& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  Json reply = {{"path", path_text(canonical)}, {"exists", true}, {"parent", parent_of(canonical)},
                {"dirs", Json(std::move(dirs))}, {"scope", host_path_scope()}};
  add_verdict(reply, verdict);
  return reply;
}

CommandResult host_mkdir(const Json& payload) {
  const std::string path = path_of(payload);
  auto checked = check_host_path(path);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto resolved = resolve_host_path(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const cache::BrowseVerdict first = cache::classify_browse_path(path_text(*resolved));
  // Stricter than browsing, which refuses only denied paths: here too_broad is refused as well.
  if (first.kind != cache::BrowseKind::allowed) return std::unexpected(CommandError::failed(first.message));
  // The folder checked is the one made: each missing level beneath the checked ancestor,
  // never through a link; what a later refusal finds made is removed again.
  auto plan = plan_dir(path);
  if (!plan) return std::unexpected(CommandError::failed(fmt::format("cannot create {}: {}", path, plan.error().message())));
  // The resolution above and the plan read the disk separately. If a link or folder changed in
  // between, the plan's path is the one that will be made, so it needs its own verdict.
  if (plan->path() != *resolved) {
    const cache::BrowseVerdict now = cache::classify_browse_path(path_text(plan->path()));
    if (now.kind != cache::BrowseKind::allowed) return std::unexpected(CommandError::failed(now.message));
  }
  // For a folder that already exists the plan has no missing levels, so nothing is made and the
  // command still succeeds.
  auto made = create_planned_dir(*plan);
  if (!made) return std::unexpected(CommandError::failed(fmt::format("cannot create {}: {}", path, made.error().message())));
  std::error_code ec;
  // Follows the requested path afresh, to judge where it leads now that the folder is there.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) {
    made->undo();
    return std::unexpected(CommandError::failed(fmt::format("created but cannot verify {}: {}", path, ec.message())));
  }
  const cache::BrowseVerdict verdict = cache::classify_browse_path(path_text(canonical));
  if (verdict.kind != cache::BrowseKind::allowed) {
    // Takes back only levels made by this call, so a folder that was there before survives the
    // refusal.
    made->undo();
    return std::unexpected(CommandError::failed(verdict.message));
  }
  return Json{{"ok", true}, {"path", path_text(canonical)}, {"exists", true}};
}

}  // namespace quorvel::apps
