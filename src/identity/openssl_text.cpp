// Draining the TLS library's error queue into one text.
#include "identity/openssl_text.hpp"

#include <openssl/err.h>

namespace quorvel::identity {

// Takes the oldest entry of the calling thread's OpenSSL error queue and clears the rest, so one
// failure cannot colour the report of the next; a code without a reason string is shown by its
// number.
std::string take_openssl_error(std::string_view fallback) {
  const char* data = nullptr;
  int flags = 0;
  const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  std::string text = reason ? reason : "error " + std::to_string(ERR_GET_REASON(code));
  if (data != nullptr && (flags & ERR_TXT_STRING) && *data != '\0') text += std::string(": ") + data;
  return text;
}

}  // namespace quorvel::identity
