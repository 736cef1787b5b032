#include "output_units.h"

#include <cstdarg>
#include <string>
#include <vector>

#include "hooks.h"

OutputUnits& output_units() {
  static OutputUnits state;
  return state;
}

void OutputUnits::reset() {
  for (auto& kv : files)
    if (kv.second) std::fclose(kv.second);
  files.clear();
  to_files = false;
}

void units_set_file_output(bool on) { output_units().to_files = on; }
bool units_file_output() { return output_units().to_files; }

namespace {
// The file of a unit, opened (truncated) on its first write in this call.
std::FILE* unit_file(int unit) {
  auto& st = output_units();
  auto it = st.files.find(unit);
  if (it != st.files.end()) return it->second;
  std::string name = "fort." + std::to_string(unit);
  std::FILE* f = std::fopen(name.c_str(), "w");
  st.files[unit] = f;  // a failed open is remembered as null: text goes to the console
  return f;
}
}  // namespace

void unit_write(int unit, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::vector<char> buf(n > 0 ? static_cast<std::size_t>(n) + 1 : 1, '\0');
  if (n > 0) std::vsnprintf(buf.data(), buf.size(), format, ap2);
  va_end(ap2);

  if (unit != 6 && output_units().to_files) {
    if (std::FILE* f = unit_file(unit)) {
      std::fputs(buf.data(), f);
      return;
    }
  }
  vprt_("%s", buf.data());
}
