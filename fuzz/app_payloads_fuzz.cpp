// What the host application subsystem reads from outside: the companion application payloads
// and their naming rules, docker's inspect outputs, kernel versions and meminfo (image
// references are the registry target's).
#include <cstdint>

#include "apps/app_payloads.hpp"
#include "apps/apps_module.hpp"
#include "apps/cli_args.hpp"
#include "apps/docker_cli.hpp"
#include "apps/preflight_checks.hpp"
#include "base/json.hpp"
#include "fuzz_input.hpp"

namespace apps = quorvel::apps;
namespace json = quorvel::base::json;
using quorvel::fuzz::require;

// Takes each input through two stages: first as raw text, through the parsers and checks that work
// on strings, then, if it parses as JSON, through the payload decoders. Results passed to `void`
// are only run for crashes, while `require` states what must hold for any value a check accepts.
// The text stage comes first, so input that is not JSON still exercises it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::fuzz::as_text(data, size);
  (void)apps::parse_app_container_inspect(text);
  const auto labeled = apps::parse_status_label(text);
  require(labeled.exists, "any successful output names a state");
  (void)apps::parse_kernel_version(text);
  (void)apps::mem_available_bytes(text);
  (void)apps::app_container_name(text);
  (void)apps::check_data_subdir(text);
  if (apps::check_bind_path(text, "path")) {
    // Docker splits a volume argument at ':' and a mount argument at ',', so a path such as
    // "/a:/b" would turn into two fields.
    require(text.find(':') == std::string_view::npos && text.find(',') == std::string_view::npos,
            "an accepted bind path cannot split a volume or mount argument");
  }
  if (apps::check_image_reference(text)) require(!text.starts_with('-'), "an accepted image never reads as an option");
  if (apps::check_container_name(text, "name")) require(!text.starts_with('-'), "an accepted name never reads as an option");

  const auto parsed = json::parse(text);
  if (!parsed) return 0;
  (void)apps::decode_preflight_payload(*parsed);
  (void)apps::decode_pull_payload(*parsed);
  (void)apps::decode_network_payload(*parsed);
  (void)apps::decode_purge_payload(*parsed);
  if (auto launch = apps::decode_launch_payload(*parsed)) (void)apps::app_container_spec(*launch, "/srv/apps/x");
  return 0;
}
