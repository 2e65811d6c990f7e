#pragma once
// The console: its pages, and the lists of exhibitions and users they show.
#include "base/base.h"

namespace controllers {

base::Result Dashboard(base::Router& r);
base::Result DashboardExhibitions(base::Router& r);
base::Result DashboardUsers(base::Router& r);
base::Result DashboardSettings(base::Router& r);
base::Result ManageExhibitions(base::Router& r);
base::Result ManageUsers(base::Router& r);
base::Result Settings(base::Router& r);
base::Result GetExhibitions(base::Router& r);
base::Result GetPublisherExhibitions(base::Router& r);
base::Result GetUsers(base::Router& r);

}  // namespace controllers
