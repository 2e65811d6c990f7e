#pragma once
// Visitors' routes on exhibitions: the listings, entering one, its rooms, and reactions.
#include "base/base.h"

namespace controllers {

base::Result Exhibitions(base::Router& r);
base::Result MoreExhibitions(base::Router& r);
base::Result GotoExhibition(base::Router& r);
base::Result ExhibitionDetail(base::Router& r);
base::Result ExhibitionLike(base::Router& r);
base::Result ExhibitionSendFlower(base::Router& r);
base::Result ExhibitionGiveApplause(base::Router& r);

}  // namespace controllers
