#pragma once
// Publishers' and administrators' operations on exhibitions: creation, editing, deletion,
// publication and venue switches, the venue editor's rooms, visits and offers.
#include <cstdint>
#include <string_view>

#include "base/base.h"

namespace controllers {

base::Result CreateExhibition(base::Router& r);
base::Result EditExhibition(base::Router& r);
base::Result UpdateExhibition(base::Router& r);
base::Result DeleteExhibition(base::Router& r);
base::Result PublishExhibition(base::Router& r);
base::Result CancelPublishExhibition(base::Router& r);
base::Result UseOpeningCeremony(base::Router& r);
base::Result CancelUseOpeningCeremony(base::Router& r);
base::Result UseExhibitionHall(base::Router& r);
base::Result CancelUseExhibitionHall(base::Router& r);
base::Result UseStudio(base::Router& r);
base::Result CancelUseStudio(base::Router& r);
base::Result EditVenue(base::Router& r);
base::Result GetVisitStatistics(base::Router& r);
base::Result GetExhibitsWithOrders(base::Router& r);
base::Result GetOrders(base::Router& r);

// Deletes the stored media that an exhibit's detail text names, when they belong to the
// exhibition's owner.
void deleteDetailResources(std::string_view details, uint64_t ownerUserId);
// Deletes the media that the old detail text names and the new one no longer does.
void processDetailResources(std::string_view oldDetails, std::string_view newDetails, uint64_t ownerUserId);

}  // namespace controllers
