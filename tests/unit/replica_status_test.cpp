/*
 * Checks that database::WhyNotReadable, given the status ReadReplicaStatus reads from one row,
 * answers empty for a readable replica and otherwise gives a reason. Both the Slave_/Master and
 * the Replica_/Source column names are read. A thread that is not running is reported before an
 * unknown lag.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/replicas.h"

using database::Row;
using database::Value;

namespace {

// With the default maxLag of 5, a lag of exactly 5 s is still readable while 6 s is not.
std::string judge(const std::vector<std::string>& names, const std::vector<Value>& values, int64_t maxLag = 5) {
  return database::WhyNotReadable(database::ReadReplicaStatus(Row(names, values)), maxLag);
}

}  // namespace

TEST(ReplicaStatus, ReadableOnlyWhileBothThreadsRunWithinTheLag) {
  const std::vector<std::string> mariadb = {"Slave_IO_State", "Slave_IO_Running", "Slave_SQL_Running",
                                            "Seconds_Behind_Master"};
  const std::vector<std::string> mysql8 = {"Replica_IO_Running", "Replica_SQL_Running", "Seconds_Behind_Source"};
  struct Case {
    std::vector<std::string> names;
    std::vector<Value> values;
    std::string why;
  } cases[] = {
      {mariadb, {"Waiting for master to send event", "Yes", "Yes", int64_t{0}}, ""},
      {mariadb, {"", "Yes", "Yes", int64_t{5}}, ""},
      {mariadb, {"", "Yes", "Yes", uint64_t{6}}, "lags 6 s, more than 5 s"},
      {mariadb, {"", "Yes", "Yes", "3"}, ""},  // a number that arrives as text
      {mariadb, {"", "Connecting", "Yes", nullptr}, "replication I/O thread: Connecting"},
      {mariadb, {"", "Yes", "No", nullptr}, "replication SQL thread: No"},
      {mariadb, {"", "Yes", "Yes", nullptr}, "lag unknown"},
      {mysql8, {"Yes", "Yes", int64_t{1}}, ""},
      {mysql8, {"Yes", "Yes", int64_t{60}}, "lags 60 s, more than 5 s"},
  };
  // The lag is judged the same whether it arrives as a signed, unsigned or text value.
  for (const Case& c : cases) EXPECT_EQ(judge(c.names, c.values), c.why) << c.why;
  // A server that replicates from nobody answers no row at all.
  EXPECT_EQ(database::WhyNotReadable(database::ReplicaStatus{}, 5), "not replicating");
}
