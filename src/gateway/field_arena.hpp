// Room for the fields of one parsed HTTP/1 head. Beast's header fields take one heap block per
// field (and one for the request target or the reason); parsed into this arena, a usual head
// takes none, and its memory goes all at once with the message. Internal to the gateway.
#pragma once

#include <cstddef>
#include <memory_resource>

namespace quorvel::gateway {

using FieldAllocator = std::pmr::polymorphic_allocator<char>;

class FieldArena {
 public:
  FieldArena() = default;
  FieldArena(const FieldArena&) = delete;
  FieldArena& operator=(const FieldArena&) = delete;

  // A head larger than the room goes on to the heap for the rest.
  FieldAllocator allocator() noexcept { return FieldAllocator(&resource_); }

 private:
  static constexpr std::size_t kRoom = 1024;
  alignas(std::max_align_t) std::byte room_[kRoom];
  std::pmr::monotonic_buffer_resource resource_{room_, kRoom};
};

}  // namespace quorvel::gateway
