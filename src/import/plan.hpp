// The import plan of one Hugging Face repository folder: its active snapshot's files, the
// selectable units (the whole repository, or one per GGUF quantisation with the shared
// files), their stable ids, sizes and modes, and whether the folder holds nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "import/source.hpp"
#include "import/wire.hpp"

namespace quorvel::import {

inline constexpr std::size_t kMaxUnitsPerRepository = 2048;

struct RepositoryIdentity {
  std::string repo_id;
  std::string revision;
  stdfs::path folder;
};

struct PlannedUnit {
  std::string id;
  std::vector<std::size_t> files;         // every file the unit imports, sorted
  std::vector<std::size_t> weight_files;  // its own weight files
};

struct PlannedRepository {
  ProbeRepository repository;
  stdfs::path folder;
  std::vector<SnapshotFile> files;  // sorted by relative path
  std::vector<PlannedUnit> planned_units;
  std::vector<ProbeImportUnit> units;
};

CmdResult<RepositoryIdentity> read_hub_repository(const stdfs::path& folder);

struct PlanInputs {
  std::string repo_id;
  std::string revision;
  stdfs::path folder;
  stdfs::path source;  // the selected canonical folder: link boundary and relative base
  dev_t primary_device = 0;
  SourceOwnership ownership = SourceOwnership::external;
  std::uint64_t walk_total = 0;
  bool walk_absolute_link = false;
};

CmdResult<PlannedRepository> plan_model_import(const PlanInputs& inputs, const CancelCheck& cancel);

// SHA-256 over the domain text, a zero byte and four length-prefixed fields.
std::string import_unit_id(std::string_view kind, std::string_view repository, std::string_view revision,
                           std::string_view group_key);

// The quantisation word of a GGUF file stem (the stem itself when none counts).
std::string quant_label(std::string_view stem);

// A last path component that is a weight file in the clean-up's sense.
bool is_weight_file_name(std::string_view rel_path);

}  // namespace quorvel::import
