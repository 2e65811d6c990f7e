#pragma once
// Read replicas of the primary, for the reads that every visitor sees alike (PublicReads).
//
// Each configured replica has a pool of its own, with the primary's bounds and deadlines, and
// a health check of its own: a thread that asks the replica for its replication status every
// few seconds on a connection of its own, never on a request's path. A replica is read only
// while it answers, both its replication threads run and it lags no more than the configured
// seconds. A read that a replica fails before its first row runs on the primary at once, and
// the replica is skipped until a check finds it healthy again; with none healthy, every read
// goes to the primary.
#include <cstdint>
#include <optional>
#include <string>

#include "database/database.h"

namespace database {

// Start-up (from Setup): the configured replicas, each skipped until its first check passes;
// the checks start at once. Nothing happens without replicas.
void SetupReplicas(const Settings& settings);
// Shut-down (from Close): ends the checks and closes the replicas' pools.
void CloseReplicas();

// What a replica says of its replication (SHOW REPLICA STATUS, one row; none when it
// replicates from nobody).
struct ReplicaStatus {
  bool replicating = false;
  std::string ioRunning, sqlRunning;     // "Yes" when running
  std::optional<int64_t> secondsBehind;  // unknown (NULL) while a thread is stopped
};

// Reads the status row under either naming: MariaDB's and older MySQL's (Slave_IO_Running,
// Seconds_Behind_Master) or MySQL 8's (Replica_IO_Running, Seconds_Behind_Source).
ReplicaStatus ReadReplicaStatus(const Row& row);

// Why a replica in that state must not be read; empty when it may be.
std::string WhyNotReadable(const ReplicaStatus& status, int64_t maxLagSeconds);

}  // namespace database
