// The checks an import, delete or cancel request passes before anything is registered,
// locked or touched: the echoed plan is well formed and the selection fits it. Every
// failure is a bad payload.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "import/source.hpp"
#include "import/wire.hpp"

namespace quorvel::import {

CmdResult<void> validate_operation_id(std::string_view id);
// "preflight" for the import, "cleanup probe" for the delete.
CmdResult<void> validate_canonical_path(std::string_view path, const ProbeModelFolderResponse& expected,
                                        std::string_view what);
CmdResult<void> validate_expected_plan(const ProbeModelFolderResponse& expected);
CmdResult<void> validate_expected_units(const ProbeModelFolderResponse& expected, const std::vector<std::string>& selected,
                                        std::optional<ImportMode> mode);
CmdResult<void> validate_kind_rules(const ImportModelFolderPayload& payload);

// All rules of an import request in their order.
CmdResult<void> validate_import_request(const ImportModelFolderPayload& payload);
// All rules of a delete request in their order.
CmdResult<void> validate_delete_request(const DeleteModelFolderUnitsPayload& payload);

bool is_lower_sha256(std::string_view text);

}  // namespace quorvel::import
