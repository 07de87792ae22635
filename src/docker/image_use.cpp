/*
 * Derives a marker's path from the image reference alone, so recording the same image again
 * rewrites one file and moves its modification time. Errors are dropped at each step and nothing
 * is reported to the caller.
 */
#include "docker/image_use.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "base/fs.hpp"
#include "base/hash64.hpp"

namespace quorvel::docker {
namespace {
constexpr std::string_view kMarkerFolder = "image-use";
}

std::filesystem::path image_use_marker_path(const std::filesystem::path& base, std::string_view image) {
  return base / kMarkerFolder / quorvel::base::hash64_hex(image);
}

void record_image_use(const std::filesystem::path& base, std::string_view image) {
  std::error_code ec;
  // The error_code overload keeps a failed creation from throwing; a folder that is still missing
  // then makes the open below fail.
  std::filesystem::create_directories(base / kMarkerFolder, ec);
  // The marker is a file the worker places in its runtime folder: never write through a link.
  const std::string relative = std::string(kMarkerFolder) + "/" + quorvel::base::hash64_hex(image);
  auto fd = base::fs::open_beneath(base, relative, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return;
  std::string_view rest = image;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd->get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // write may take fewer bytes than asked, so only those are dropped and the loop sends the
    // rest.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace quorvel::docker
