// Shared setup of the enrollment tests: a run-time CA, a test controller serving HTTPS with
// a leaf of it, identity and machine-id files in a temporary folder, and an enrollment
// reply built from the worker's own certificate request.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_controller.hpp"

namespace quorvel::identity::test {

class EnrollFixture : public ::testing::Test {
 protected:
  explicit EnrollFixture(quorvel::testing::Chain layout = quorvel::testing::Chain::LeafIntermediateRoot)
      : leaf(ca.server_leaf()),
        controller(quorvel::testing::TestControllerOptions{{leaf.chain(layout), leaf.key_pem}, ca.bundle_pem()}) {
    ::setenv("VREL_IDENTITY_DIR", (dir / "identity").c_str(), 1);
    ::setenv("VREL_MACHINE_ID_FILE", (dir / "machine-id").c_str(), 1);
    runtime.start();
  }
  ~EnrollFixture() override {
    ::unsetenv("VREL_IDENTITY_DIR");
    ::unsetenv("VREL_MACHINE_ID_FILE");
  }

  // The reply a controller gives an accepted request: the request signed, the CA named.
  nlohmann::ordered_json identity_reply(const std::string& request_body, const std::string& ca_pem,
                                        const std::string& pin) const {
    const auto request = nlohmann::ordered_json::parse(request_body);
    auto cert = ca.sign_csr(request.at("csr").get<std::string>());
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["worker_id"] = "w-17";
    reply["org_id"] = "org-3";
    reply["role"] = "gpu";
    reply["certificate"] = cert ? *cert : std::string("unsigned: ") + cert.error();
    reply["ca"] = ca_pem;
    reply["spki_pin"] = pin;
    reply["not_after"] = "2031-01-01T00:00:00Z";
    reply["extra"] = "ignored";
    return reply;
  }

  bool enrolled() const { return std::filesystem::exists(dir / "identity" / "identity.json"); }

  quorvel::testing::TempDir dir;
  quorvel::testing::TestCa ca;
  quorvel::testing::Issued leaf;
  quorvel::testing::TestController controller;
  base::Runtime runtime{2};
};

}  // namespace quorvel::identity::test
