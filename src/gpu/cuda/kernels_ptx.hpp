// The three reintegration kernels as PTX text; the driver compiles it for the card at load.
#pragma once

namespace quorvel::gpu::cuda {

// NUL-terminated, handed to cuModuleLoadDataEx as is.
extern const char kReintegrationPtx[];

}  // namespace quorvel::gpu::cuda
