// The dense kernels' vector width for the tests that run both copies.
#pragma once
#include <vector>

#include "services/vector_units.h"

// The widths this processor can run: the two-wide copies always, the wide
// ones where it has them.
inline std::vector<bool> kernel_widths() {
  std::vector<bool> w{false};
  if (vector_units::available()) w.push_back(true);
  return w;
}

// Runs a scope with the wide copies on or off, as before after it.
class KernelWidth {
 public:
  explicit KernelWidth(bool wide) : before_(vector_units::set_wide(wide)) {}
  ~KernelWidth() { vector_units::set_wide(before_); }
  KernelWidth(const KernelWidth&) = delete;
  KernelWidth& operator=(const KernelWidth&) = delete;

 private:
  bool before_;
};
