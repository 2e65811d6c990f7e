#pragma once
// Visitors' routes on exhibitions: the listings, entering one, its rooms, and reactions.
#include "http/context.h"

namespace controllers {

http::Result Exhibitions(http::Context& r);
http::Result MoreExhibitions(http::Context& r);
http::Result GotoExhibition(http::Context& r);
http::Result ExhibitionDetail(http::Context& r);
http::Result ExhibitionLike(http::Context& r);
http::Result ExhibitionSendFlower(http::Context& r);
http::Result ExhibitionGiveApplause(http::Context& r);

}  // namespace controllers
