// The text of the TLS library's most recent error, for error values built from its failures.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::identity {

// The reason of the oldest queued error (its library-supplied detail appended after ": "),
// or `fallback` when the queue is empty; the queue is cleared either way.
std::string take_openssl_error(std::string_view fallback = "unknown error");

}  // namespace quorvel::identity
