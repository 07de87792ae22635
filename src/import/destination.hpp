// What stands at an import destination in the primary hub: nothing, exactly the expected
// content, or something the import may not overwrite. Read-only; the caller holds the
// destination's target lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "import/errors.hpp"
#include "import/source.hpp"
#include "import/wire.hpp"

namespace quorvel::import {

struct Absent {};
struct Present {
  std::uint64_t size = 0;
};
struct Conflict {
  std::string message;
};
using Verdict = std::variant<Absent, Present, Conflict>;

ImportResult<Verdict> check_existing_destination(const stdfs::path& destination, const ProbeRepository& target, bool is_private);
ImportResult<Verdict> check_selected_files_present(const stdfs::path& destination, std::string_view repo_id,
                                                   std::string_view revision, const std::vector<SnapshotFile>& selected);
ImportResult<std::uint64_t> verify_destination_tree(const stdfs::path& folder, int depth);

}  // namespace quorvel::import
