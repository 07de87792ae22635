// The engine route table: one route per host port, removal by owner, whole-table rebuilds.
#include <gtest/gtest.h>

#include <thread>

#include "docker/engine_route_table.hpp"

namespace quorvel::docker {
namespace {

// Checks a table that maps each host port to one owner and address. The tests change it by single
// inserts, removal by owner or full replacement, then compare its whole map, which this helper
// copies out so that no read guard outlives the call. The last test reads while a second thread
// writes.
EngineRouteMap snapshot(const EngineRouteTable& table) { return table.read().routes(); }

TEST(EngineRouteTable, LaterRouteOnTheSamePortReplacesTheEarlier) {
  EngineRouteTable table;
  EXPECT_TRUE(table.read().empty());
  table.insert(8000, "c1", "127.0.0.1");
  table.insert(8000, "c2", "172.30.0.5");
  table.insert(8001, "process-77", "127.0.0.1");
  EXPECT_EQ(snapshot(table), (EngineRouteMap{{8000, {"c2", "172.30.0.5"}}, {8001, {"process-77", "127.0.0.1"}}}));
  // The guard stays in scope for as long as the pointers from find() are used.
  const auto guard = table.read();
  ASSERT_NE(guard.find(8000), nullptr);
  EXPECT_EQ(guard.find(8000)->owner, "c2");
  EXPECT_EQ(guard.find(9000), nullptr);
}

TEST(EngineRouteTable, RemoveTakesEveryRouteOfExactlyThatOwner) {
  EngineRouteTable table;
  table.insert(1, "c1", "a");
  table.insert(2, "c1", "b");
  // "c10" begins with "c1" and "C1" differs only in case; both must survive the removal of "c1".
  table.insert(3, "c10", "c");
  table.insert(4, "C1", "d");
  const auto before = snapshot(table);
  table.remove_owner("nobody");
  EXPECT_EQ(snapshot(table), before);
  table.remove_owner("c1");
  EXPECT_EQ(snapshot(table), (EngineRouteMap{{3, {"c10", "c"}}, {4, {"C1", "d"}}}));
}

TEST(EngineRouteTable, ReplaceDropsEverythingAndLaterDuplicatesWin) {
  EngineRouteTable table;
  table.insert(1, "old", "x");
  // Port 7 appears twice and ends with c3, the later entry; port 1 from before is gone.
  table.replace({{7, "c1", "127.0.0.1"}, {8, "c2", "127.0.0.1"}, {7, "c3", "10.1.0.2"}});
  EXPECT_EQ(snapshot(table), (EngineRouteMap{{7, {"c3", "10.1.0.2"}}, {8, {"c2", "127.0.0.1"}}}));
  table.replace({});
  EXPECT_TRUE(table.read().empty());
}

TEST(EngineRouteTable, ProcessWideTableIsShared) {
  // Starting with a full replacement makes the count of 2 below independent of earlier contents.
  replace_engine_routes({{18080, "process-1", "127.0.0.1"}});
  insert_engine_route(18081, "process-1", "127.0.0.1");
  EXPECT_EQ(read_engine_routes().routes().size(), 2u);
  remove_engine_routes("process-1");
  EXPECT_TRUE(read_engine_routes().empty());
  EXPECT_TRUE(EngineRouteTable::process().read().empty());
}

TEST(EngineRouteTable, ReadersSeeWholeWrites) {
  EngineRouteTable table;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      table.replace({{1, "w", "a"}, {2, "w", "a"}});
      table.remove_owner("w");
    }
    done = true;
  });
  while (!done) {
    const auto guard = table.read();
    const auto n = guard.routes().size();
    // The writer switches between two routes and none, so a count of 1 would be a half-finished
    // write.
    EXPECT_TRUE(n == 0 || n == 2) << n;
  }
  writer.join();
}

}  // namespace
}  // namespace quorvel::docker
