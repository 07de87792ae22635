// Moving systemd's main process of the unit to another pid through the notification socket,
// with a barrier that proves systemd processed it; and the read-only check whether this
// machine's unit can accept such a transfer at all.
#pragma once

#include <cstdint>
#include <string>

#include "update/handover_record.hpp"

namespace quorvel::update {

struct SupervisionVerdict {
  std::string detail;
  bool required = false;
  bool ready = false;
  bool operator==(const SupervisionVerdict&) const = default;
};

HandoverResult<> transfer_main_pid(std::uint32_t pid);
SupervisionVerdict check_systemd_supervision();
HandoverResult<> require_systemd_supervision();

}  // namespace quorvel::update
