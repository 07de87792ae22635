// The usual test controller for a worker under test: it presents `server` with its whole chain
// and verifies worker certificates issued by `ca`.
#pragma once

#include "support/test_ca.hpp"
#include "support/test_controller.hpp"

namespace quorvel::testing {

inline TestControllerOptions controller_options(const TestCa& ca, const Issued& server) {
  return TestControllerOptions{{server.chain(Chain::LeafIntermediateRoot), server.key_pem}, ca.bundle_pem()};
}

}  // namespace quorvel::testing
