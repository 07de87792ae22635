// The handover record two worker generations share in the runtime folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/handover_record.hpp"

// Decodes the input and, if that succeeds, encodes the record and decodes it again, aborting
// unless the second record exists and equals the first.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = quorvel::update::decode_handover_record(text);
  if (!record) return 0;
  (void)quorvel::update::fmt_handover_state(record->state);
  auto again = quorvel::update::decode_handover_record(quorvel::update::encode_handover_record(*record));
  // Records are compared rather than texts, so the input may be spelled differently from the
  // encoder's output.
  if (!again || !(*again == *record)) std::abort();
  return 0;
}
