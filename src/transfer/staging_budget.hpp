// The stage operation's connection budget as downloads take it: one slot waited for, then
// the further slots of a multi-part download at once when they are free.
#pragma once

#include <memory>

#include "staging/stage_operation.hpp"
#include "transfer/connection_budget.hpp"

namespace quorvel::transfer {

std::shared_ptr<ConnectionBudget> staging_connection_budget(std::shared_ptr<staging::ConnectionBudget> budget);

}  // namespace quorvel::transfer
