// Targets of "cmd:docker_http_forward" (and the Location of its redirects) against the
// allow-list read from the environment. Input: the allow-list text, a line break, the URL.
#include <cstdint>
#include <string_view>

#include "docker/http_forward.hpp"
#include "fuzz_input.hpp"
#include "link/host_facts.hpp"

namespace docker = quorvel::docker;
using quorvel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::fuzz::as_text(data, size);
  const auto newline = text.find('\n');
  const std::string_view hosts = newline == std::string_view::npos ? std::string_view() : text.substr(0, newline);
  const std::string_view url = newline == std::string_view::npos ? text : text.substr(newline + 1);

  const auto allow_list = quorvel::link::parse_forward_host_entries(hosts);
  (void)quorvel::link::parse_gpu_index_list(hosts);
  (void)docker::canonical_url_host(url);

  const auto checked = docker::check_http_forward_url(url, allow_list);
  if (!checked) return 0;
  // The request goes to the rebuilt URL: it passes the same check and names the same target.
  const auto again = docker::check_http_forward_url(checked->url, allow_list);
  require(again.has_value(), "a rebuilt URL passes the check");
  require(again->url == checked->url && again->host == checked->host && again->port == checked->port,
          "a rebuilt URL checks to itself");
  return 0;
}
