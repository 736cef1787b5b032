// The dense kernels' vector width for the tests that run every copy.
#pragma once
#include <string>
#include <vector>

#include "services/vector_units.h"

// The widths this processor can run: the two-wide copies (0) always, the
// wide ones (1) and the widest (2) where it has them.
inline std::vector<int> kernel_widths() {
  std::vector<int> w{0};
  if (vector_units::available()) w.push_back(1);
  if (vector_units::widest_available()) w.push_back(2);
  return w;
}

inline std::string kernel_width_name(int width) {
  return width == 0 ? "two-wide kernels" : width == 1 ? "wide kernels" : "widest kernels";
}

// Runs a scope with the given width, as before after it.
class KernelWidth {
 public:
  explicit KernelWidth(int width) : before_(vector_units::set_width(width)) {}
  ~KernelWidth() { vector_units::set_width(before_); }
  KernelWidth(const KernelWidth&) = delete;
  KernelWidth& operator=(const KernelWidth&) = delete;

 private:
  int before_;
};
