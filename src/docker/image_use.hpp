// Image-use markers: one small file per container image under the runtime directory's
// "image-use" folder, named by hash64_hex of the image reference and holding that reference;
// its modification time is the image's last use, which staging's sweep of unused engine
// images reads.
#pragma once

#include <filesystem>
#include <string_view>

namespace quorvel::docker {

// `base`/image-use/<hash64_hex(image)>; the reference is hashed exactly as given.
std::filesystem::path image_use_marker_path(const std::filesystem::path& base, std::string_view image);

// Creates the folder and writes the reference as the whole marker file (refreshing its
// modification time). Blocking, two small file operations; never fails: a marker that
// cannot be written only leaves the sweep to judge the image by its creation time.
void record_image_use(const std::filesystem::path& base, std::string_view image);

}  // namespace quorvel::docker
