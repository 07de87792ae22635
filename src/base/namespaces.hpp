// The short names every folder writes for the libraries beneath it, declared once for the
// whole tree: `asio::` is Boost.Asio, `fs::` is std::filesystem, `json::` is base/json.hpp and
// `log::` is base/log.hpp. The base headers that wrap each library include this one, so a file
// that includes any of them may use the short name. Inside quorvel::base, `fs::` and `log::`
// are still base's own namespaces (the nearer name wins).
#pragma once

#include <filesystem>

namespace boost::asio {}

namespace quorvel {

namespace base::json {}
namespace base::log {}

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = base::json;
namespace log = base::log;

}  // namespace quorvel
