// What staged transfers take from servers and origins besides bodies: Retry-After values,
// entry names and link targets of an origin's listing, and relative paths turned into peer
// URLs.
#include <cstdint>
#include <cctype>
#include <string>

#include "fuzz_input.hpp"
#include "transfer/download_request.hpp"
#include "transfer/peer_file.hpp"
#include "transfer/repo_fetch.hpp"

namespace transfer = quorvel::transfer;
using quorvel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::fuzz::as_text(data, size);
  const auto delay = transfer::parse_retry_after(std::string(text));
  require(delay.count() >= 0 && delay.count() <= 5000, "Retry-After stays within 0..5 s");
  const auto cut = text.find('\n');
  const std::string_view path = text.substr(0, cut);
  const std::string_view target = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  if (transfer::listed_path_is_safe(path) && transfer::link_stays_inside(path, target)) {
    require(!target.empty() && target.front() != '/', "an accepted link target is relative");
  }
  const std::string url = transfer::peer_file_url("http://peer", path);
  for (std::size_t i = std::string("http://peer").size(); i < url.size(); ++i) {
    const char c = url[i];
    require(c == '/' || c == '%' || std::isalnum(static_cast<unsigned char>(c)) != 0, "peer URL bytes are encoded");
  }
  return 0;
}
