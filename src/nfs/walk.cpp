/*
 * Reads, resolves and removes directory trees on an NFS server, one remote call at a time over a
 * given session. Paged listings are gathered into whole directories first, and the recursive walks
 * build on those lists. Symlinks are resolved here, step by step, with a stack of directory
 * handles whose bottom entry is the boundary a path may not climb above. Failures come back as
 * error texts, while something that is merely absent is an empty optional in the lookups and
 * success in the removal.
 */
#include "nfs/walk.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "cache/layout.hpp"

namespace quorvel::nfs {

namespace {

// An empty prefix stands for the top of the walk and adds no slash, so results stay relative: ""
// and "a" give "a", then "a" and "b" give "a/b".
std::string join_path(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : fmt::format("{}/{}", prefix, name);
}


}  // namespace

Result<DirPage> page_from_reply(const ReaddirplusReply& reply, std::uint64_t cookie) {
  DirPage page;
  page.verifier = reply.verifier;
  page.eof = reply.eof;
  // Taken from the raw entries, before "." and ".." are dropped, so a page holding nothing else
  // still moves the listing forward. A reply without entries keeps the cookie that was asked for.
  page.last_cookie = reply.entries.empty() ? cookie : reply.entries.back().cookie;
  for (const RawDirEntry& raw : reply.entries) {
    if (raw.name == "." || raw.name == "..") continue;
    // One bad name fails the whole page, and with it the listing, rather than being left out
    // silently. The test sees the raw bytes, before the lossy conversion.
    if (const auto why = unsafe_entry_name(raw.name)) {
      return std::unexpected(fmt::format("nfs origin readdir: server returned an unsafe entry name ({})", *why));
    }
    NfsDirEntry entry;
    entry.name = base::utf8_lossy(raw.name);
    entry.handle = raw.handle;
    // Attributes are optional in the reply; without them size and kind keep their defaults.
    if (raw.attrs) {
      entry.size = raw.attrs->size;
      entry.kind = raw.attrs->type;
    }
    page.entries.push_back(std::move(entry));
  }
  return page;
}

// Surrounding whitespace, such as the newline at the end of a ref file, is dropped before the
// check. Text that is not a hex revision gives nullopt, not an error.
std::optional<std::string> parse_revision(std::string_view bytes) {
  const std::string text = base::utf8_lossy(bytes);
  const std::string_view trimmed = base::trim_ascii_whitespace(text);
  if (!cache::is_hex_revision(trimmed)) return std::nullopt;
  // Copied out because `trimmed` points into the local `text`.
  return std::string(trimmed);
}

asio::awaitable<Result<std::optional<FileHandle>>> nfs_lookup_optional(Session& s, const FileHandle& dir,
                                                                       std::string_view name) {
  auto hit = co_await nfs_lookup(s, dir, name);
  if (!hit) co_return std::unexpected(std::move(hit.error()));
  if (!*hit) co_return std::nullopt;
  // An entry known not to be a directory counts as absent. If the server sent no attributes, the
  // handle is returned unchecked.
  if ((*hit)->attrs && (*hit)->attrs->type != NF3DIR) co_return std::nullopt;
  co_return std::move((*hit)->handle);
}

// Fetches one page. Cookie 0 with a zero verifier starts a listing; later calls must pass the
// cookie and verifier of the page before. A failed call, an undecodable reply and an NFS error
// status each get their own error text.
asio::awaitable<Result<DirPage>> nfs_readdirplus(Session& s, const FileHandle& dir, std::uint64_t cookie,
                                                 const CookieVerifier& verifier) {
  const std::vector<std::uint8_t> args = encode_readdirplus(dir, cookie, verifier, kReaddirDircount, kReaddirMaxcount);
  auto reply = co_await timed_call(s, "readdirplus", Proc::readdirplus, args);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto decoded = decode_readdirplus(reply->body());
  if (!decoded) co_return std::unexpected(fmt::format("nfs origin readdirplus: {}", decoded.error()));
  if (decoded->status != kNfsOk) co_return std::unexpected(fmt::format("nfs origin readdir: {}", status_name(decoded->status)));
  co_return page_from_reply(*decoded, cookie);
}

asio::awaitable<Result<std::vector<NfsDirEntry>>> nfs_read_dir(Session& s, const FileHandle& dir) {
  std::vector<NfsDirEntry> out;
  std::uint64_t cookie = 0;
  CookieVerifier verifier{};
  std::vector<std::uint64_t> seen_cookies;
  while (true) {
    auto page = co_await nfs_readdirplus(s, dir, cookie, verifier);
    if (!page) co_return std::unexpected(std::move(page.error()));
    const bool empty = page->entries.empty();
    // Entries are added before the eof test, since the final page can carry some too.
    for (auto& entry : page->entries) out.push_back(std::move(entry));
    if (page->eof) co_return out;
    // A cookie met before means the server is going round in circles.
    const bool repeated = std::find(seen_cookies.begin(), seen_cookies.end(), page->last_cookie) != seen_cookies.end();
    // Either the page brought nothing and left the cookie in place, or its cookie was already used
    // for a request. Example: requests with 0, 10 and 20 leave 0 and 10 in the list, so a page for
    // 20 that ends at 10 stops the loop.
    if ((empty && page->last_cookie == cookie) || repeated) {
      co_return std::unexpected(std::string("nfs origin readdir: server made no progress"));
    }
    seen_cookies.push_back(cookie);
    cookie = page->last_cookie;
    verifier = page->verifier;
  }
}

// Issues a single READ at offset 0, so content beyond `count` bytes is left out.
asio::awaitable<Result<std::vector<std::uint8_t>>> nfs_read_small_file(Session& s, const FileHandle& file,
                                                                       std::uint32_t count) {
  auto reply = co_await nfs_read(s, file, 0, count);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::move(reply->data);
}

asio::awaitable<Result<std::optional<std::string>>> nfs_read_main_ref(Session& s, const FileHandle& repo) {
  auto refs = co_await nfs_lookup_optional(s, repo, "refs");
  if (!refs) co_return std::unexpected(std::move(refs.error()));
  if (!*refs) co_return std::nullopt;
  auto entries = co_await nfs_read_dir(s, **refs);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  if (entries->empty()) co_return std::nullopt;
  // Servers may list entries in any order; sorting makes the fallback repeatable. With "v2" and
  // "dev" the choice is "dev", but "main" wins wherever it is present.
  std::sort(entries->begin(), entries->end(), [](const NfsDirEntry& a, const NfsDirEntry& b) { return a.name < b.name; });
  std::string chosen = entries->front().name;
  for (const auto& entry : *entries) {
    if (entry.name == "main") chosen = "main";
  }
  // Looked up again by name, because a listing entry may lack a handle. A ref that has vanished
  // since the listing gives nullopt.
  auto hit = co_await nfs_lookup(s, **refs, chosen);
  if (!hit) co_return std::unexpected(std::move(hit.error()));
  if (!*hit) co_return std::nullopt;
  auto bytes = co_await nfs_read_small_file(s, (*hit)->handle, kRefReadBytes);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  co_return parse_revision(text);
}

// Walks `components` from `start`, following links, and yields the object only if the path ends on
// something other than a directory. `stack` holds the handles from the boundary down to the
// current directory. Links are followed by calling itself with one more hop, so a link cycle ends
// in an error.
asio::awaitable<Result<std::optional<ResolvedObject>>> nfs_resolve_path(Session& s, HandleStack stack, FileHandle start,
                                                                        std::vector<std::string> components, int hops) {
  if (hops > kMaxLinkHops) co_return std::unexpected(std::string("nfs origin: symlink chain too deep"));
  // Callers may pass a stack that already ends in `start`; pushing it twice would let one ".." go
  // nowhere.
  if (stack.empty() || stack.back() != start) stack.push_back(start);
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string& name = components[i];
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // The bottom handle cannot be popped. From a stack of repo, snapshots and revision, two ".."
      // lead back to repo, and a third is refused.
      if (stack.size() < 2) co_return std::unexpected(std::string("nfs origin: symlink escapes the repository"));
      stack.pop_back();
      continue;
    }
    if (stack.empty()) co_return std::unexpected(std::string("nfs origin: empty walk stack"));
    auto hit = co_await nfs_lookup(s, stack.back(), name);
    if (!hit) co_return std::unexpected(std::move(hit.error()));
    if (!*hit) co_return std::nullopt;
    Fattr attrs;
    if ((*hit)->attrs) {
      attrs = *(*hit)->attrs;
    } else {
      // The type decides how to go on, so it is fetched separately when the lookup reply left it
      // out.
      auto got = co_await nfs_getattr(s, (*hit)->handle);
      if (!got) co_return std::unexpected(std::move(got.error()));
      attrs = *got;
    }
    if (attrs.type == NF3DIR) {
      stack.push_back(std::move((*hit)->handle));
      continue;
    }
    if (attrs.type == NF3LNK) {
      auto target = co_await nfs_readlink(s, (*hit)->handle);
      if (!target) co_return std::unexpected(std::move(target.error()));
      const std::string text = base::utf8_lossy(*target);
      // An absolute target would refer to the root of some client's file system, which has no
      // counterpart on the handle stack.
      if (text.starts_with('/')) co_return std::unexpected(std::string("nfs origin: absolute symlink target refused"));
      const std::vector<std::string_view> parts = base::fs::split_path(text);
      std::vector<std::string> next(parts.begin(), parts.end());
      // The target takes the link's place and the rest of the path follows: for a/link/f with link
      // pointing to x/y, the walk goes on with x, y, f from the directory that holds the link.
      next.insert(next.end(), components.begin() + static_cast<std::ptrdiff_t>(i) + 1, components.end());
      if (stack.empty()) co_return std::unexpected(std::string("nfs origin: empty walk stack"));
      // Copied before the stack is moved, since the order in which the call's arguments are set up
      // is not fixed.
      FileHandle from = stack.back();
      co_return co_await nfs_resolve_path(s, std::move(stack), std::move(from), std::move(next), hops + 1);
    }
    // A file in the middle of a path cannot be descended into, so the path counts as absent.
    if (i + 1 < components.size()) co_return std::nullopt;
    co_return ResolvedObject{std::move((*hit)->handle), attrs};
  }
  // Reached when the path ends on a directory or has no components left, as after a link to ".".
  co_return std::nullopt;
}

// Lists the directory on top of `stack` and returns its files with paths relative to the first
// call's prefix. One failure in a subdirectory or link discards the whole result.
asio::awaitable<Result<std::vector<SnapshotFile>>> nfs_walk_snapshot_tree(Session& s, HandleStack stack, std::string prefix,
                                                                          int depth) {
  if (depth > kMaxWalkDepth) co_return std::unexpected(std::string("nfs origin: snapshot tree too deep"));
  if (stack.empty()) co_return std::unexpected(std::string("nfs origin: empty snapshot walk stack"));
  const FileHandle top = stack.back();
  auto entries = co_await nfs_read_dir(s, top);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  std::vector<SnapshotFile> out;
  for (auto& entry : *entries) {
    std::string rel = join_path(prefix, entry.name);
    if (entry.kind == NF3DIR) {
      if (!entry.handle) continue;
      // Each subdirectory gets its own copy of the stack, so its siblings still start from this
      // directory.
      HandleStack deeper = stack;
      deeper.push_back(*entry.handle);
      auto sub = co_await nfs_walk_snapshot_tree(s, std::move(deeper), std::move(rel), depth + 1);
      if (!sub) co_return std::unexpected(std::move(sub.error()));
      for (auto& file : *sub) out.push_back(std::move(file));
    } else if (entry.kind == NF3REG) {
      out.push_back({std::move(rel), entry.size});
    } else if (entry.kind == NF3LNK) {
      std::vector<std::string> components{entry.name};
      HandleStack link_stack = stack;
      FileHandle link_dir = top;
      auto resolved = co_await nfs_resolve_path(s, std::move(link_stack), std::move(link_dir), std::move(components), 0);
      if (!resolved) co_return std::unexpected(std::move(resolved.error()));
      // A link is listed under its own name with the size of its target. Links that dangle or lead
      // to a directory are left out.
      if (*resolved && (*resolved)->attrs.type == NF3REG) out.push_back({std::move(rel), (*resolved)->attrs.size});
    }
  }
  co_return out;
}

// Adds to `out` as it goes, so after an error it holds what was found up to then. Unlike the
// snapshot walk, links are recorded as text and not followed, and a missing handle is an error.
asio::awaitable<Result<void>> walk_nfs_repo(Session& s, const FileHandle& dir, std::string prefix, RepoTree& out, int depth) {
  if (depth > kMaxWalkDepth) co_return std::unexpected(std::string("nfs origin: repo tree too deep"));
  auto entries = co_await nfs_read_dir(s, dir);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  for (auto& entry : *entries) {
    std::string rel = join_path(prefix, entry.name);
    if (entry.kind == NF3REG) {
      if (!entry.handle) co_return std::unexpected(std::string("nfs origin: server returned no file handle"));
      out.files.push_back({std::move(rel), std::move(*entry.handle), entry.size});
    } else if (entry.kind == NF3DIR) {
      if (!entry.handle) co_return std::unexpected(std::string("nfs origin: server returned no dir handle"));
      // Recorded before descending, so a parent precedes its children in the list; `rel` is copied
      // here because the recursive call takes it over.
      out.directories.push_back(rel);
      auto sub = co_await walk_nfs_repo(s, *entry.handle, std::move(rel), out, depth + 1);
      if (!sub) co_return sub;
    } else if (entry.kind == NF3LNK) {
      if (!entry.handle) co_return std::unexpected(std::string("nfs origin: server returned no link handle"));
      auto target = co_await nfs_readlink(s, *entry.handle);
      if (!target) co_return std::unexpected(std::move(target.error()));
      out.links.push_back({std::move(rel), base::utf8_lossy(*target)});
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<std::uint64_t>> nfs_tree_size(Session& s, const FileHandle& dir, int depth) {
  // Too deep counts as 0 bytes instead of failing, and directories without a handle are skipped
  // below, so the total can be lower than the real size.
  if (depth > kMaxWalkDepth) co_return std::uint64_t{0};
  auto entries = co_await nfs_read_dir(s, dir);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  std::uint64_t total = 0;
  for (const auto& entry : *entries) {
    if (entry.kind == NF3DIR) {
      if (!entry.handle) continue;
      auto sub = co_await nfs_tree_size(s, *entry.handle, depth + 1);
      if (!sub) co_return sub;
      // Sums stay at the largest value instead of wrapping to a small one. Directories add their
      // contents, not their own size; links add their own size.
      total = base::saturating_add(total, *sub);
    } else {
      total = base::saturating_add(total, entry.size);
    }
  }
  co_return total;
}

asio::awaitable<Result<void>> remove_remote_tree(Session& s, const FileHandle& dir, std::string name) {
  auto hit = co_await nfs_lookup(s, dir, name);
  if (!hit) co_return std::unexpected(std::move(hit.error()));
  // Already gone counts as done, so a removal that was cut short can be repeated.
  if (!*hit) co_return Result<void>{};
  if ((*hit)->attrs && (*hit)->attrs->type == NF3DIR) {
    const FileHandle folder = (*hit)->handle;
    // The complete listing is taken before anything is deleted, so removals do not disturb the
    // paging.
    auto entries = co_await nfs_read_dir(s, folder);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    for (auto& entry : *entries) {
      if (entry.kind == NF3DIR) {
        auto removed = co_await remove_remote_tree(s, folder, std::move(entry.name));
        if (!removed) co_return removed;
      } else {
        // Links are removed as entries and not followed, so their targets stay.
        auto removed = co_await nfs_remove(s, folder, entry.name);
        if (!removed) co_return removed;
      }
    }
    // An NFS server refuses to remove a directory that still has entries, so this comes last; the
    // first failure above returns before it and leaves the rest in place.
    co_return co_await nfs_rmdir(s, dir, name);
  }
  co_return co_await nfs_remove(s, dir, name);
}

}  // namespace quorvel::nfs
