// Replies of an NFS server as the origin client decodes them: the RPC reply header and every
// NFSv3, MOUNT and portmapper result body, and the directory page built from READDIRPLUS.
// The first byte picks the decoder, the rest is the reply.
#include <cstdint>
#include <span>

#include "fuzz_input.hpp"
#include "nfs/proto.hpp"
#include "nfs/rpc.hpp"
#include "nfs/walk.hpp"

namespace nfs = quorvel::nfs;
using quorvel::fuzz::require;

// Uses the first byte to send the remaining bytes to one decoder, so each input exercises a single
// kind of reply. Some decoders' results are then checked against size and name limits; the others
// only have to return.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // data[0] and size - 1 below need at least one byte. A one-byte input is valid and gives an
  // empty body.
  if (size == 0) return 0;
  const std::uint8_t which = data[0];
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  // The remainder runs from 0 to 12, and 12 lands in default. A first byte of 15 gives 15 % 13 =
  // 2, the read case.
  switch (which % 13) {
    case 0: {
      auto reply = nfs::parse_rpc_reply(body, 0x01020304);
      if (reply) require(reply->size() <= body.size(), "the result body lies inside the record");
      break;
    }
    case 1: {
      auto page = nfs::decode_readdirplus(body);
      if (page && page->status == nfs::kNfsOk) {
        // page_from_reply may still refuse a page that decoded well, so the name checks cover only
        // the entries it let through.
        auto entries = nfs::page_from_reply(*page, 7);
        if (entries) {
          for (const auto& e : entries->entries) {
            require(!e.name.empty() && e.name != "." && e.name != "..", "listed names are safe");
            require(e.name.find('/') == std::string::npos, "listed names hold no slash");
            if (e.handle) require(e.handle->size() <= nfs::kMaxHandle, "handle size");
          }
        }
      }
      break;
    }
    case 2: {
      // The requested size comes from the body's own first byte, so it ranges from 0 to 255 * 16 =
      // 4080; a byte of 2 asks for 32. That byte also stays in the body being decoded.
      const std::uint32_t requested = body.empty() ? 0 : body[0] * 16u;
      auto read = nfs::decode_read(body, requested);
      if (read && read->status == nfs::kNfsOk) require(read->data.size() <= requested, "never more than asked for");
      break;
    }
    case 3: (void)nfs::decode_lookup(body); break;
    case 4: (void)nfs::decode_getattr(body); break;
    case 5: (void)nfs::decode_readlink(body); break;
    case 6: (void)nfs::decode_fsstat(body); break;
    case 7: (void)nfs::decode_fsinfo(body); break;
    case 8: (void)nfs::decode_new_object(body); break;
    case 9: (void)nfs::decode_write(body); break;
    case 10: (void)nfs::decode_status(body); break;
    case 11: {
      auto mount = nfs::decode_mount(body);
      if (mount && mount->status == 0) require(mount->root.size() <= nfs::kMaxHandle, "root handle size");
      break;
    }
    default: {
      (void)nfs::decode_getport(body);
      const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
      (void)nfs::parse_revision(text);
      break;
    }
  }
  return 0;
}
