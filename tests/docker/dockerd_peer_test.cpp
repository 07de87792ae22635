// The client against the real dockerd of scripts/peers, through the proxy that accepts API
// version 1.45: ping, container listings with and without stopped containers, image listing
// and the engine-container listing. Containers are made with the docker CLI and carry a
// label unique to the test, so parallel test binaries do not see each other's.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/async.hpp"
#include "docker/docker_client.hpp"
#include "docker/engine_containers.hpp"
#include "support/docker_peer.hpp"

namespace quorvel::docker {
namespace {

using quorvel::testing::docker_cli;
using quorvel::testing::docker_cli_ok;
using quorvel::testing::kDockerPeerImage;
using quorvel::testing::unique_docker_name;

// Drives the Docker client against a live engine that other test binaries may be using at the same
// time. SetUp connects the client and starts the runtime, tests make containers through the docker
// CLI, and the client's coroutines are then run to their end one at a time. Containers carry a
// label by which a full listing is narrowed to the test's own. Their ids collect in one list,
// which TearDown removes before it stops the runtime.
class DockerdPeerTest : public ::testing::Test {
 protected:
  // The peer requirement has to come first, because the host optional is dereferenced without a
  // check on the next line.
  void SetUp() override {
    QUORVEL_REQUIRE_DOCKER_PEER();
    auto connected = connect_docker_host(*quorvel::testing::docker_peer_host());
    ASSERT_TRUE(connected) << connected.error();
    client_.emplace(std::move(*connected));
    runtime_.start();
  }
  // gtest calls this after a failed ASSERT too, so containers of a test that stopped early are
  // still removed. With no ids recorded the CLI is not called at all.
  void TearDown() override {
    if (!created_.empty()) {
      std::vector<std::string> args = {"rm", "-f"};
      args.insert(args.end(), created_.begin(), created_.end());
      docker_cli(args);
    }
    runtime_.stop();
    runtime_.join();
  }

  // Turns a coroutine into a plain call: the test thread waits for the result, so a test's
  // requests go out one after another.
  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime_.block_on(std::move(op));
  }

  // Creates (and with `running`, starts) a container; returns its full id.
  std::string make_container(const std::string& name, const std::string& label, bool running) {
    // "create" makes a container that never runs; the tests use it as their stopped one.
    std::vector<std::string> args = {running ? "run" : "create", "--name", name, "--label", label,
                                     "--label", "quorvel.test.kind=" + std::string(running ? "running" : "stopped"),
                                     "--network", "host"};
    // Detached, "docker run" prints the id and returns at once instead of staying attached for the
    // 300 seconds of the sleep. "docker create" has no such option.
    if (running) args.push_back("-d");
    // The image ends the options: whatever follows it is the command inside the container, so new
    // options must be added before this line.
    args.insert(args.end(), {std::string(kDockerPeerImage), "sleep", "300"});
    std::string id = docker_cli_ok(args);
    // A failed creation yields an empty id, which is kept out of the later "rm".
    if (!id.empty()) created_.push_back(id);
    return id;
  }

  // Keeps the containers whose label matches, given as "key=value" and split at the first "=":
  // "quorvel.test=abc" looks for the key "quorvel.test" with the value "abc". The argument must
  // contain a "=".
  std::vector<ContainerSummary> ours(const std::vector<ContainerSummary>& listed, const std::string& label) {
    const auto eq = label.find('=');
    std::vector<ContainerSummary> out;
    for (const auto& c : listed) {
      const auto it = c.labels.find(label.substr(0, eq));
      if (it != c.labels.end() && it->second == label.substr(eq + 1)) out.push_back(c);
    }
    // Sorting by first name gives callers fixed positions whatever order the engine lists in; a
    // container without names sorts first.
    std::ranges::sort(out, {}, [](const ContainerSummary& c) { return c.names.empty() ? "" : c.names[0]; });
    return out;
  }

  base::Runtime runtime_{2};
  std::optional<DockerClient> client_;
  std::vector<std::string> created_;
};

// The message after << is evaluated only when the check fails, so error() is not touched on a
// successful ping.
TEST_F(DockerdPeerTest, PingAnswers) {
  const auto pinged = run(client_->ping());
  EXPECT_TRUE(pinged) << pinged.error().message();
}

TEST_F(DockerdPeerTest, ListingWithAndWithoutStoppedContainers) {
  const std::string base = unique_docker_name("quorvel-list");
  const std::string label = "quorvel.test=" + base;
  const std::string stopped = make_container(base + "-a-stopped", label, false);
  const std::string running = make_container(base + "-b-running", label, true);
  ASSERT_FALSE(stopped.empty());
  ASSERT_FALSE(running.empty());

  ListContainersOptions all;
  all.all = true;
  const auto everything = run(client_->list_containers(all));
  ASSERT_TRUE(everything) << everything.error().message();
  // The names contain "-a-" and "-b-", so the stopped container is at index 0 and the running one
  // at index 1.
  const auto both = ours(*everything, label);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].id, stopped);
  // The engine reports names with a leading slash, which the CLI's --name did not have.
  EXPECT_EQ(both[0].names, std::vector<std::string>{"/" + base + "-a-stopped"});
  EXPECT_EQ(both[0].state, "created");
  EXPECT_EQ(both[0].labels.at("quorvel.test.kind"), "stopped");
  EXPECT_EQ(both[0].image, kDockerPeerImage);
  EXPECT_EQ(both[1].id, running);
  EXPECT_EQ(both[1].state, "running");
  EXPECT_TRUE(both[1].ports.empty()) << "host networking publishes nothing";

  const auto only_running = run(client_->list_containers(ListContainersOptions{}));
  ASSERT_TRUE(only_running) << only_running.error().message();
  const auto listed = ours(*only_running, label);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, running);

  ListContainersOptions filtered;
  filtered.all = true;
  // The two filters must both hold: the label alone matches two containers, and the status leaves
  // the one never started. The label is unique, so the result is counted without ours().
  filtered.filters = {{"label", {label}}, {"status", {"created"}}};
  const auto by_filter = run(client_->list_containers(filtered));
  ASSERT_TRUE(by_filter) << by_filter.error().message();
  ASSERT_EQ(by_filter->size(), 1u) << "the engine applied the encoded filters";
  EXPECT_EQ((*by_filter)[0].id, stopped);
}

TEST_F(DockerdPeerTest, ImageListingShowsTheImportedImage) {
  const auto images = run(client_->list_images());
  ASSERT_TRUE(images) << images.error().message();
  const auto it = std::ranges::find_if(*images, [](const ImageSummary& i) {
    return std::ranges::find(i.repo_tags, std::string(kDockerPeerImage)) != i.repo_tags.end();
  });
  ASSERT_NE(it, images->end()) << "scripts/peers imports " << kDockerPeerImage;
  EXPECT_TRUE(it->id.starts_with("sha256:")) << it->id;
  EXPECT_GT(it->size, 100000);
  EXPECT_TRUE(it->repo_digests.empty()) << "an imported image was never pushed";
  // The CLI serves as a second source for the id, independent of the client's own parsing.
  EXPECT_EQ(docker_cli_ok({"image", "inspect", "--format", "{{.Id}}", std::string(kDockerPeerImage)}), it->id);
}

TEST_F(DockerdPeerTest, EngineContainersAreListedByName) {
  // The unique part goes at the end of the names here, since engine containers are recognised by
  // how the name begins.
  const std::string suffix = unique_docker_name("q");
  const std::string label = "quorvel.test=" + suffix;
  const std::string engine = make_container("recipe-" + suffix, label, false);
  // "inference-" is a near miss: it starts like the accepted "infer-" but lacks the hyphen in that
  // place.
  const std::string other = make_container("inference-" + suffix, label, false);
  ASSERT_FALSE(engine.empty());
  ASSERT_FALSE(other.empty());

  const auto pairs = run(list_engine_containers(*client_));
  EXPECT_NE(std::ranges::find(pairs, EngineContainer{engine, "recipe-" + suffix}), pairs.end());
  // Searches by id alone, so the container would be found under whatever name it was listed.
  EXPECT_EQ(std::ranges::find_if(pairs, [&](const EngineContainer& p) { return p.first == other; }), pairs.end());
}

TEST_F(DockerdPeerTest, MissingContainerIsTheEnginesNotFound) {
  DockerRequest inspect;
  inspect.path = container_path(unique_docker_name("quorvel-absent"), "json");
  const auto inspected = run(client_->request_json(inspect));
  ASSERT_FALSE(inspected);
  // Kind::Status means the engine did answer, as opposed to a connection that failed.
  EXPECT_EQ(inspected.error().kind, DockerError::Kind::Status);
  EXPECT_EQ(inspected.error().status, 404) << inspected.error().message();
  EXPECT_NE(inspected.error().detail.find("No such container"), std::string::npos) << inspected.error().detail;
}

// The engine decodes and cleans paths (answering a redirect to the cleaned one); the client
// follows no redirect, so an id made of dot segments never reaches the listing it aims at.
TEST_F(DockerdPeerTest, HostileIdsNeverReachAnotherEndpoint) {
  // Each id would change the request if pasted in raw: dot segments climb the path, "?" starts a
  // query, "#" a fragment, and "/" adds a segment.
  for (const std::string id : {"..", "x/../../containers", "../json", "?all=1", "#frag", "a/b"}) {
    DockerRequest inspect;
    inspect.path = container_path(id, "json");
    const auto inspected = run(client_->request_json(inspect));
    ASSERT_FALSE(inspected) << id << " answered " << inspected->dump().substr(0, 200);
    EXPECT_EQ(inspected.error().kind, DockerError::Kind::Status) << id;
    // The exact status is left open, because the engine may answer some of these with a redirect
    // and others with an error.
    EXPECT_NE(inspected.error().status, 200) << id;
  }
}

}  // namespace
}  // namespace quorvel::docker
