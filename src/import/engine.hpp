// The import engine: the body of one import operation. It checks the source is still what was
// probed, imports every selected Hugging Face repository (or the raw folder as a private
// model) into the primary hub, and converges when run again with the same request.
#pragma once

#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cache/origin.hpp"
#include "core/module.hpp"
#include "import/errors.hpp"
#include "import/operation.hpp"
#include "import/plan.hpp"

namespace quorvel::import {

// One import run; the models event it ends with lists the shared origin through `origin`.
boost::asio::awaitable<ImportResult<ImportOutcome>> import_engine_run(core::SharedModuleContext ctx,
                                                                     std::shared_ptr<cache::OriginServices> origin,
                                                                     SharedOperation operation);

boost::asio::awaitable<ImportResult<PublishedRepository>> import_hub_repository(const core::ModuleContext& ctx,
                                                                                const SharedOperation& operation,
                                                                                const PlannedRepository& planned,
                                                                                const std::set<std::string>& selected,
                                                                                ImportMode mode,
                                                                                const stdfs::path& primary_root);

}  // namespace quorvel::import
