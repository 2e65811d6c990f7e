#pragma once

namespace models {

// Start-up step 5: brings the tables exhibits, exhibitions, orders, users and
// visit_statistics, then exhibit_engagements, up to date, in that order; ends the process
// when one cannot be.
void MigrateTables();

}  // namespace models
