#pragma once
// The console: its pages, and the lists of exhibitions and users they show.
#include "http/context.h"

namespace controllers {

http::Result Dashboard(http::Context& r);
http::Result DashboardExhibitions(http::Context& r);
http::Result DashboardUsers(http::Context& r);
http::Result DashboardSettings(http::Context& r);
http::Result ManageExhibitions(http::Context& r);
http::Result ManageUsers(http::Context& r);
http::Result Settings(http::Context& r);
http::Result GetExhibitions(http::Context& r);
http::Result GetPublisherExhibitions(http::Context& r);
http::Result GetUsers(http::Context& r);

}  // namespace controllers
