#pragma once
// Publishers' and administrators' operations on exhibitions: creation, editing, deletion,
// publication and venue switches, the venue editor's rooms, visits and offers.
#include "http/context.h"

namespace controllers {

http::Result CreateExhibition(http::Context& r);
http::Result EditExhibition(http::Context& r);
http::Result UpdateExhibition(http::Context& r);
http::Result DeleteExhibition(http::Context& r);
http::Result PublishExhibition(http::Context& r);
http::Result CancelPublishExhibition(http::Context& r);
http::Result UseOpeningCeremony(http::Context& r);
http::Result CancelUseOpeningCeremony(http::Context& r);
http::Result UseExhibitionHall(http::Context& r);
http::Result CancelUseExhibitionHall(http::Context& r);
http::Result UseStudio(http::Context& r);
http::Result CancelUseStudio(http::Context& r);
http::Result EditVenue(http::Context& r);
http::Result GetVisitStatistics(http::Context& r);
http::Result GetExhibitsWithOrders(http::Context& r);
http::Result GetOrders(http::Context& r);

}  // namespace controllers
