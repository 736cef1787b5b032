#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "services/message_queue.h"
#include "test_hooks.h"

namespace {

void clear() {
  int32_t zero = 0;
  k7vcormsg_("", zero, 0);
}

void put(const std::string& t, int32_t level) {
  k7vcormsg_(t.c_str(), level, static_cast<int>(t.size()));
}

int count() { return k7verrlev_(1); }

std::string slot_text(int s) {
  std::string t(k7vxer_.text[s - 1], MessageQueue::kWidth);
  t.erase(t.find_last_not_of(' ') + 1);
  return t;
}

// Fills the queue with 20 entries, the levels given slot by slot.
void fill(const int (&levels)[20]) {
  clear();
  for (int s = 0; s < 20; ++s) put("m" + std::to_string(s + 1), levels[s]);
  ASSERT_EQ(count(), 20);
}

TEST(MessageQueue, DuplicatesAndBlankPadding) {
  clear();
  put("same text", 3);
  put("same text", 4);      // same text at another level: not queued again
  put("same text   ", 2);   // trailing blanks do not make a new text
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(k7vxer_.level[0], 3);
  put("other", 1);
  EXPECT_EQ(count(), 2);
}

TEST(MessageQueue, TruncationAt128Characters) {
  clear();
  std::string longer(130, 'a');
  put(longer, 3);
  EXPECT_EQ(slot_text(1), std::string(128, 'a'));
  // Characters beyond the 128th are not blank: counts as a new text.
  put(longer, 3);
  EXPECT_EQ(count(), 2);
  // Beyond the 128th only blanks: a duplicate.
  clear();
  put(std::string(128, 'b') + "    ", 3);
  put(std::string(128, 'b'), 3);
  EXPECT_EQ(count(), 1);
}

TEST(MessageQueue, EvictionOrder) {
  struct Case {
    const char* name;
    int levels[20];
    int32_t new_level;
    int removed_slot;  // 1-based; 0: the new entry is dropped
  };
  const Case cases[] = {
      // slot 5 first Note, slot 2 first Notice: a Warning removes the Note.
      {"note goes first", {4, 2, 3, 3, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 1, 3, 3, 3}, 3, 5},
      {"notice gives way to notice", {3, 3, 2, 3, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, 2, 3},
      {"error removes first warning", {4, 4, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, 4, 3},
      {"error removes slot 1", {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, 4, 1},
      {"warning cannot displace errors", {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, 3, 0},
      {"note displaces only a note", {2, 3, 4, 2, 3, 4, 2, 3, 4, 2, 3, 4, 2, 3, 4, 2, 3, 4, 2, 3}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill(c.levels);
    put("new", c.new_level);
    ASSERT_EQ(count(), 20);
    if (c.removed_slot == 0) {
      for (int s = 1; s <= 20; ++s) EXPECT_EQ(slot_text(s), "m" + std::to_string(s));
      continue;
    }
    for (int s = 1; s < c.removed_slot; ++s) EXPECT_EQ(slot_text(s), "m" + std::to_string(s));
    for (int s = c.removed_slot; s < 20; ++s) {
      EXPECT_EQ(slot_text(s), "m" + std::to_string(s + 1));
      EXPECT_EQ(k7vxer_.level[s - 1], c.levels[s]);
    }
    EXPECT_EQ(slot_text(20), "new");
    EXPECT_EQ(k7vxer_.level[19], c.new_level);
  }
}

TEST(MessageQueue, CallerLevelsAndCounts) {
  clear();
  EXPECT_EQ(k7verrlev_(4), 0);
  EXPECT_EQ(k7verrlev_(0), 20);
  int32_t one = 1, four = 4;
  k7verror_("a notice", one, 8);
  EXPECT_EQ(k7vxer_.level[0], 2);
  EXPECT_EQ(one, 1);  // the caller's level is not changed
  k7verror_("an error", four, 8);
  EXPECT_EQ(k7vxer_.level[1], 4);
  EXPECT_EQ(k7verrlev_(4), 1);
  EXPECT_EQ(k7verrlev_(2), 2);
}

TEST(MessageQueue, FaultSetterAndPrinting) {
  int32_t ifault = 7;
  EXPECT_EQ(k7vflt_(ifault, 0), 1);
  EXPECT_EQ(ifault, 0);
  EXPECT_EQ(k7vflt_(ifault, 6), 1);
  EXPECT_EQ(ifault, 6);

  clear();
  test_hooks::reset();
  put("first  ", 1);
  put("second", 3);
  put("third", 5);
  put("", 6);  // print: changes nothing
  EXPECT_EQ(test_hooks::console(), "\n   Note: first\nWarning: second\n       : third\n");
  EXPECT_EQ(count(), 3);
}

}  // namespace
