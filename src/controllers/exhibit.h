#pragma once
// Visitors' routes on one exhibit: its details, reactions and offers.
#include "base/base.h"

namespace controllers {

base::Result GetExhibitDetail(base::Router& r);
base::Result ExhibitLike(base::Router& r);
base::Result ExhibitSendFlower(base::Router& r);
base::Result ExhibitGiveApplause(base::Router& r);
base::Result ExhibitOffer(base::Router& r);

}  // namespace controllers
