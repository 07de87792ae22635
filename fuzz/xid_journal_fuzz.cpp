// The Xid journal file a previous worker process left behind.
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "gpu/xid_journal.hpp"

namespace gpu = quorvel::gpu;
using quorvel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string boot_id = "0d3c1ec2-55a5-4bd4-9d3a-6a4b5c1e7f00";
  const auto state = gpu::load_xid_journal_state(quorvel::fuzz::as_text(data, size), boot_id);
  require(state.boot_id == boot_id, "the journal belongs to this boot");
  const auto written = gpu::write_xid_journal(state);
  require(written.has_value(), "a journal with a boot id is written");
  // What is written is what the next process starts with.
  const auto again = gpu::load_xid_journal_state(*written, boot_id);
  require(again.gpus == state.gpus, "a written journal loads back equal");
  return 0;
}
