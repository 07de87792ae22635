// The text of OpenSSL's error queue, which it empties.
#pragma once

#include <openssl/err.h>

#include <string>
#include <string_view>

namespace quorvel::testing {

// `if_none` when the queue holds nothing.
inline std::string openssl_error(std::string_view if_none = {}) {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(if_none) : text;
}

}  // namespace quorvel::testing
