#include "message_queue.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "hooks.h"

MessageQueue k7vxer_;

namespace {
// Messages raised per queue level (1 ... 5) since the library was loaded.
int64_t raised_at[6] = {};
}  // namespace

void MessageQueue::reset() {
  std::fill(std::begin(level), std::end(level), 0);
  for (auto& t : text) std::fill(std::begin(t), std::end(t), ' ');
}

namespace {

constexpr int W = MessageQueue::kWidth;

// Length of the text without trailing blanks, over at most `len` characters
// and stopping at a NUL.
int trimmed_length(const char* text, int len) {
  int n = 0;
  while (n < len && text[n] != '\0') ++n;
  while (n > 0 && text[n - 1] == ' ') --n;
  return n;
}

// Blank-padded comparison of a stored slot with a new text of length n: equal
// when the first 128 characters match and nothing beyond them but blanks.
bool same_text(const char* slot, const char* text, int n) {
  int m = std::min(n, W);
  if (std::memcmp(slot, text, static_cast<std::size_t>(m)) != 0) return false;
  for (int i = m; i < W; ++i)
    if (slot[i] != ' ') return false;
  return n <= W;  // n counts up to the last non-blank, so anything beyond 128 differs
}

void store(int slot, const char* text, int n, int32_t level) {
  MessageQueue& q = k7vxer_;
  q.level[slot] = level;
  int m = std::min(n, W);
  std::memcpy(q.text[slot], text, static_cast<std::size_t>(m));
  std::fill(q.text[slot] + m, q.text[slot] + W, ' ');
}

void add(const char* text, int len, int32_t lev) {
  MessageQueue& q = k7vxer_;
  const int n = trimmed_length(text, len);
  int first_note = -1, first_notice = -1, first_warning = -1;
  for (int s = 0; s < MessageQueue::kSlots; ++s) {
    if (q.level[s] == 0) {
      store(s, text, n, lev);
      return;
    }
    if (same_text(q.text[s], text, n)) return;
    if (q.level[s] == 1 && first_note < 0) first_note = s;
    if (q.level[s] == 2 && first_notice < 0) first_notice = s;
    if (q.level[s] == 3 && first_warning < 0) first_warning = s;
  }
  int victim = -1;
  if (first_note >= 0)
    victim = first_note;
  else if (lev >= 2 && first_notice >= 0)
    victim = first_notice;
  else if (lev >= 3 && first_warning >= 0)
    victim = first_warning;
  else if (lev >= 4)
    victim = 0;
  if (victim < 0) return;  // nothing ranks below the new entry: it is dropped
  for (int s = victim; s + 1 < MessageQueue::kSlots; ++s) {
    q.level[s] = q.level[s + 1];
    std::memcpy(q.text[s], q.text[s + 1], W);
  }
  store(MessageQueue::kSlots - 1, text, n, lev);
}

void print_queue() {
  static const char labels[] = "   Note NoticeWarning  Error";
  const MessageQueue& q = k7vxer_;
  if (q.level[0] != 0) vprt_("%s", "\n");
  for (int s = 0; s < MessageQueue::kSlots && q.level[s] != 0; ++s) {
    char label[8] = "       ";
    if (q.level[s] >= 1 && q.level[s] <= 4) std::memcpy(label, labels + 7 * (q.level[s] - 1), 7);
    int n = trimmed_length(q.text[s], W);
    vprt_("%s: %.*s\n", label, n, q.text[s]);
  }
}

}  // namespace

int32_t k7vflt_(int32_t& ifault, const int32_t& code) {
  ifault = code;
  return 1;
}

void k7verror_(const char* text, const int32_t& level, int len) {
  int32_t lev = (level >= 1 && level <= 3) ? level + 1 : level;
  k7vcormsg_(text, lev, len);
}

void k7vcormsg_(const char* text, const int32_t& level, int len) {
  if (level <= 0) {
    std::fill(std::begin(k7vxer_.level), std::end(k7vxer_.level), 0);
  } else if (level >= 6) {
    print_queue();
  } else {
    ++raised_at[level];
    add(text, len, level);
  }
}

int64_t k7vmsgraised_(const int32_t& level) {
  int64_t n = 0;
  for (int32_t l = std::max(level, 1); l <= 5; ++l) n += raised_at[l];
  return n;
}

int32_t k7verrlev_(const int32_t& level) {
  int32_t n = 0;
  for (int s = 0; s < MessageQueue::kSlots; ++s)
    if (k7vxer_.level[s] >= level) ++n;
  return n;
}
