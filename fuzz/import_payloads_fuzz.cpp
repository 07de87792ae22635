// JSON the "model_import" module decodes: the four command payloads and the probe record the
// controller sends back as "expected". A decoded record must encode and decode to itself, and
// the request checks must hold on whatever decodes.
#include <cstdint>

#include "base/json.hpp"
#include "fuzz_input.hpp"
#include "import/validate.hpp"
#include "import/wire.hpp"

namespace import = quorvel::import;
namespace json = quorvel::base::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = json::parse(quorvel::fuzz::as_text(data, size));
  if (!parsed) return 0;
  const json::Json& v = *parsed;
  if (auto probe = import::decode_probe_response(v)) {
    auto again = import::decode_probe_response(import::encode_probe_response(*probe));
    quorvel::fuzz::require(again && import::plan_equal(*probe, *again), "probe record round trip");
    (void)import::validate_expected_plan(*probe);
  }
  if (auto unit = import::decode_probe_unit(v)) {
    auto again = import::decode_probe_unit(import::encode_unit(*unit));
    quorvel::fuzz::require(again && *again == *unit, "unit round trip");
  }
  if (auto request = import::decode_import_payload(v)) (void)import::validate_import_request(*request);
  if (auto request = import::decode_delete_payload(v)) (void)import::validate_delete_request(*request);
  if (auto request = import::decode_cancel_payload(v)) (void)import::validate_operation_id(request->operation_id);
  (void)import::decode_probe_payload(v);
  return 0;
}
