// Header values the listeners interpret: Authorization (bearer tokens) and Connection lists.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gateway/grant.hpp"
#include "gateway/wire.hpp"

// Gives the same bytes to the bearer token reader and the Connection list splitter, and traps if
// the splitter yields an empty token.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  const std::vector<quorvel::gateway::HttpHeader> headers = {{"Authorization", value}, {"Connection", value}};
  (void)quorvel::gateway::bearer_token(headers);
  for (const auto& token : quorvel::gateway::connection_header_tokens(headers)) {
    // For a value such as "a,,b" the gap between the commas must not become a token.
    if (token.empty()) __builtin_trap();
  }
  return 0;
}
