// Built by ctest only, twice: as it is it must compile; with VENUE_MISMATCH it must not,
// since a log call's arguments must match its format's verbs.
#include "logging/log.h"

void matches() {
  LOG_ERRORF("无权限(%v)，路径(%s)\n", "a@b.c", "/x");
  LOG_INFOF("100%% 完成");
  LOG_ERRORF(logging::RuntimeFormat{"text known at run time: %v %v"}, 1);
}

#ifdef VENUE_MISMATCH
void mismatch() { LOG_ERRORF("数据库获取展品失败: %v\n"); }
#endif
