// Decoders of the container and image listings. The engine omits fields or sends null for
// empty lists and maps depending on its version, so every field tolerates both; keys the
// worker does not read are skipped.
#include "docker/container_summary.hpp"
#include "docker/image_summary.hpp"

namespace quorvel::docker {
namespace {

using base::json::Decoder;
using base::json::Record;
using base::json::Result;

// Only null becomes `T{}`: an empty string, list or map, or 0 for a number. Anything else goes to
// the type's own decoder, whose error is passed on, so a wrong type is not hidden as a default.
template <class T>
Result<T> null_as_default(const Json& v) {
  if (v.is_null()) return T{};
  return Decoder<T>::decode(v);
}

// The record is built on the first call and shared after that; initialisation of a function-local
// static is thread-safe. "PublicPort" is optional rather than defaulted, so a port not published
// on the host stays distinct from port 0.
const Record<PortSummary>& port_record() {
  static const Record<PortSummary> record = [] {
    Record<PortSummary> r("Port");
    r.defaulted("IP", &PortSummary::ip, &null_as_default<std::string>)
        .defaulted("PrivatePort", &PortSummary::private_port, &null_as_default<std::uint16_t>)
        .optional("PublicPort", &PortSummary::public_port)
        .defaulted("Type", &PortSummary::type, &null_as_default<std::string>)
        .ignore_unknown();
    return r;
  }();
  return record;
}

// Ports need their own decoder because each element goes through `port_record`; a null list gives
// an empty vector.
Result<std::vector<PortSummary>> decode_ports(const Json& v) {
  if (v.is_null()) return std::vector<PortSummary>{};
  return base::json::vector_of([](const Json& p) { return port_record().decode(p); })(v);
}

}  // namespace

// "Id" is the one optional field: a container without it still decodes, and
// `list_engine_containers` then skips it. With "Names" and "Created" both null, the result has no
// names and a creation time of 0.
Result<ContainerSummary> ContainerSummary::decode_json(const Json& v) {
  static const Record<ContainerSummary> record = [] {
    Record<ContainerSummary> r("ContainerSummary");
    r.optional("Id", &ContainerSummary::id)
        .defaulted("Names", &ContainerSummary::names, &null_as_default<std::vector<std::string>>)
        .defaulted("Image", &ContainerSummary::image, &null_as_default<std::string>)
        .defaulted("ImageID", &ContainerSummary::image_id, &null_as_default<std::string>)
        .defaulted("Created", &ContainerSummary::created, &null_as_default<std::int64_t>)
        .defaulted("Ports", &ContainerSummary::ports, &decode_ports)
        .defaulted("Labels", &ContainerSummary::labels, &null_as_default<std::map<std::string, std::string>>)
        .defaulted("State", &ContainerSummary::state, &null_as_default<std::string>)
        .defaulted("Status", &ContainerSummary::status, &null_as_default<std::string>)
        .ignore_unknown();
    return r;
  }();
  return record.decode(v);
}

// Unlike a container's, an image's "Id" is defaulted, so a null one reads as an empty string and
// callers have no separate absent state to test.
Result<ImageSummary> ImageSummary::decode_json(const Json& v) {
  static const Record<ImageSummary> record = [] {
    Record<ImageSummary> r("ImageSummary");
    r.defaulted("Id", &ImageSummary::id, &null_as_default<std::string>)
        .defaulted("RepoTags", &ImageSummary::repo_tags, &null_as_default<std::vector<std::string>>)
        .defaulted("RepoDigests", &ImageSummary::repo_digests, &null_as_default<std::vector<std::string>>)
        .defaulted("Created", &ImageSummary::created, &null_as_default<std::int64_t>)
        .defaulted("Size", &ImageSummary::size, &null_as_default<std::int64_t>)
        .defaulted("Labels", &ImageSummary::labels, &null_as_default<std::map<std::string, std::string>>)
        .ignore_unknown();
    return r;
  }();
  return record.decode(v);
}

}  // namespace quorvel::docker
