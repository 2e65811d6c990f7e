#pragma once
// The venue editor's operations on exhibits: load one, place or replace one at a
// position, remove one.
#include "base/base.h"

namespace controllers {

base::Result EditExhibit(base::Router& r);
base::Result UpdateExhibit(base::Router& r);
base::Result DeleteExhibit(base::Router& r);

}  // namespace controllers
