// JSON the "docker" module decodes: the command payloads from the controller and the
// engine's container and image listings.
#include <cstdint>
#include <vector>

#include "base/json.hpp"
#include "docker/container_payloads.hpp"
#include "docker/container_summary.hpp"
#include "docker/image_summary.hpp"
#include "docker/watchers.hpp"
#include "fuzz_input.hpp"

namespace docker = quorvel::docker;
namespace json = quorvel::base::json;

// Parses the input once and hands the same constant JSON value to every decoder, whatever its
// shape, so each one also meets payloads laid out for another. The decoded results are dropped;
// what counts is that no decoder crashes or lets an exception out. Input that is not JSON ends the
// run early.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = json::parse(quorvel::fuzz::as_text(data, size));
  if (!parsed) return 0;
  const json::Json& v = *parsed;
  (void)docker::launch_payload_record().decode(v);
  (void)docker::container_ref_payload_record().decode(v);
  (void)docker::stop_payload_record().decode(v);
  (void)docker::remove_payload_record().decode(v);
  (void)docker::logs_payload_record().decode(v);
  (void)docker::wait_exit_payload_record().decode(v);
  (void)docker::log_stream_start_payload_record().decode(v);
  (void)docker::log_stream_stop_payload_record().decode(v);
  (void)docker::health_check_payload_record().decode(v);
  (void)docker::http_forward_payload_record().decode(v);

  (void)json::decode<std::vector<docker::ContainerSummary>>(v);
  (void)json::decode<std::vector<docker::ImageSummary>>(v);
  (void)docker::ContainerSummary::decode_json(v);
  (void)docker::ImageSummary::decode_json(v);
  // An event of the engine's stream names its action.
  if (v.is_object()) {
    // The order matters: `find` gives `end()` for a missing key, which must not be dereferenced,
    // and `get_ref` throws when the value is not a string. {"Action": 5} is skipped.
    if (const auto action = v.find("Action"); action != v.end() && action->is_string())
      (void)docker::container_event_name(action->get_ref<const json::Json::string_t&>());
  }
  return 0;
}
