#pragma once
// Visitors' routes on one exhibit: its details, reactions and offers.
#include "http/context.h"

namespace controllers {

http::Result GetExhibitDetail(http::Context& r);
http::Result ExhibitLike(http::Context& r);
http::Result ExhibitSendFlower(http::Context& r);
http::Result ExhibitGiveApplause(http::Context& r);
http::Result ExhibitOffer(http::Context& r);

}  // namespace controllers
