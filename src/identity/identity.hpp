// The worker's persisted identity: the identity directory with "key.pem", "cert.pem",
// "ca.pem" and the record "identity.json", how it is written after an enrollment and how it
// is read back. A node is enrolled exactly when "identity.json" exists.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/worker_error.hpp"
#include "identity/controller_address.hpp"

namespace quorvel::identity {

using core::IoError;
using core::WorkerError;

inline constexpr std::string_view kDefaultIdentityDir = "/etc/gpu-quorvel/identity";

// The record "identity.json" holds, fields in the order they are written.
struct IdentityMeta {
  std::string worker_id;
  std::string org_id;
  std::string role;
  std::string not_after;  // the certificate's expiry as the controller wrote it
  std::string spki_pin;   // pin of the controller's certificate authority
  std::string controller_url;

  bool operator==(const IdentityMeta&) const = default;
};

// The loaded identity; the PEM texts are read whole and not parsed here. Secret (key_pem).
struct WorkerIdentity {
  IdentityMeta meta;
  std::string key_pem;
  std::string cert_pem;
  std::string ca_pem;
};

// The parts of a successful enrollment reply that are persisted (the reply's decoder lives
// with enrollment).
struct EnrollResponse {
  std::string worker_id;
  std::string org_id;
  std::string role;
  std::string certificate;  // client certificate PEM
  std::string ca;           // controller CA PEM
  std::string spki_pin;
  std::string not_after;
};

// VREL_IDENTITY_DIR when set, valid UTF-8 and not empty, else "/etc/gpu-quorvel/identity".
std::filesystem::path identity_dir();

// Reads the four identity files of `dir`. `NotEnrolled` when "identity.json" cannot be
// found; `IdentityStore` when a file cannot be read or the record does not decode.
std::expected<WorkerIdentity, WorkerError> load_identity(const std::filesystem::path& dir);

// Decodes the bytes of "identity.json" (object in any key order, unknown keys ignored, a
// repeated key refused; or a six-element array in field order). The error is the decoder's.
std::expected<IdentityMeta, std::string> decode_identity_meta(std::string_view bytes);

// Pretty JSON (two-space indentation, no final line break) with the keys in field order.
std::expected<std::string, WorkerError> write_identity_meta(const IdentityMeta& meta);

// Writes the identity of a successful enrollment into identity_dir() (0700). Every file is
// written to a temporary sibling first; only when all four are on disk are they renamed,
// "identity.json" last, so a failure leaves the previous identity (or none) in place.
std::expected<void, WorkerError> persist_identity(std::string_view host, std::uint16_t port, std::string_view key_pem,
                                                  const EnrollResponse& reply);
// The same into an explicit directory.
std::expected<void, WorkerError> persist_identity_in(const std::filesystem::path& dir, std::string_view host,
                                                     std::uint16_t port, std::string_view key_pem,
                                                     const EnrollResponse& reply);

// Sets the permission bits of `path` to 0600.
std::expected<void, IoError> chmod_private(const std::filesystem::path& path);

}  // namespace quorvel::identity
