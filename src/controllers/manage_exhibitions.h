#pragma once
// Publishers' and administrators' operations on exhibitions: creation, editing, deletion,
// publication and venue switches, the venue editor's rooms, visits and offers.
#include <string>
#include <utility>
#include <vector>

#include "http/context.h"

namespace controllers {

http::Result CreateExhibition(http::Context& r);
http::Result EditExhibition(http::Context& r);
http::Result UpdateExhibition(http::Context& r);
http::Result DeleteExhibition(http::Context& r);
// The eight publication and venue switches, from one table: path and handler.
std::vector<std::pair<std::string, http::RouteHandler>> SwitchRoutes();
http::Result EditVenue(http::Context& r);
http::Result GetVisitStatistics(http::Context& r);
http::Result GetExhibitsWithOrders(http::Context& r);
http::Result GetOrders(http::Context& r);

}  // namespace controllers
