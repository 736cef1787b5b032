// The engine's fault setter and its message queue of 20 entries.
#pragma once
#include <cstdint>

// The shared queue: level words (0 empty, 1 Note, 2 Notice, 3 Warning,
// 4 Error, 5 unlabelled) and blank-padded texts.  Occupied slots always run
// unbroken from slot 1.
struct MessageQueue {
  static constexpr int kSlots = 20;
  static constexpr int kWidth = 128;
  int32_t level[kSlots] = {};
  char text[kSlots][kWidth] = {};
  void reset();
};
extern MessageQueue k7vxer_;

// Stores `code` in `ifault` and returns 1, so that setting a fault and leaving
// are one test.
int32_t k7vflt_(int32_t& ifault, const int32_t& code);

// Queues `text` as a Notice, Warning or Error for caller levels 1, 2, 3 (stored
// one higher); other levels are passed on unchanged.
void k7verror_(const char* text, const int32_t& level, int len);

// One queue operation: 1..5 add, 0 or less clear, 6 or more print.
void k7vcormsg_(const char* text, const int32_t& level, int len);

// Number of slots whose level is at least `level` (empty slots count as 0).
int32_t k7verrlev_(const int32_t& level);

// Number of messages raised at a queue level of at least `level` since the
// library was loaded, counting every call (a text already queued, or one the
// full queue drops, counts too).  A routine compares two readings to judge
// only the messages of the calls it made in between.
int64_t k7vmsgraised_(const int32_t& level);
