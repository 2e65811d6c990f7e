#pragma once
// The venue editor's operations on exhibits: load one, place or replace one at a
// position, remove one.
#include "http/context.h"

namespace controllers {

http::Result EditExhibit(http::Context& r);
http::Result UpdateExhibit(http::Context& r);
http::Result DeleteExhibit(http::Context& r);

}  // namespace controllers
