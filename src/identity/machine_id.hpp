// The machine id: the installation id sent at enrollment, one UUIDv4 kept in a file that is
// created once (by a hard link, so racing creators agree on the first one's id) and never
// rewritten. Also the UUIDv4 generator behind it and behind temporary file names.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/worker_error.hpp"

namespace quorvel::identity {

inline constexpr std::string_view kDefaultMachineIdFile = "/etc/gpu-quorvel/machine-id";

// A fresh lower-case UUIDv4 from the TLS library's random generator; `KeyGeneration`
// "could not generate installation UUID" when the generator fails.
std::expected<std::string, core::WorkerError> generate_uuid_v4();

// True for the 36-character lower-case UUIDv4 text: "-" at 8, 13, 18 and 23, hexadecimal
// digits elsewhere, "4" at 14 and one of "89ab" at 19.
bool is_uuid_v4_text(std::string_view text);

// VREL_MACHINE_ID_FILE when set, valid UTF-8 and not empty, else "/etc/gpu-quorvel/machine-id".
std::filesystem::path machine_id_path();

// The machine id at machine_id_path(), created when the file does not exist yet.
std::expected<std::string, core::WorkerError> load_or_create_machine_id();
std::expected<std::string, core::WorkerError> load_or_create_machine_id_at(const std::filesystem::path& path);

// Reads the machine id file at `path` and returns its id trimmed and in lower case, or
// `IdentityStore` ("<path>: <cause>" or "<path> does not contain a valid UUIDv4"). The
// file itself is never rewritten.
std::expected<std::string, core::WorkerError> check_machine_id_uuid(const std::filesystem::path& path);

}  // namespace quorvel::identity
