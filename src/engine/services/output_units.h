// Numbered output units.  Unit 6 is the R console.  Any other unit writes a
// file fort.N in R's working directory only while file output is switched on
// (a debug option asks for it); otherwise its text goes to the console too.
#pragma once
#include <cstdio>
#include <map>

// printf-style write of one piece of text to a unit; a line ends only where the
// text has a '\n'.
void unit_write(int unit, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Debug switch: while on, units other than 6 go to their files.
void units_set_file_output(bool on);
bool units_file_output();

// State of the unit layer; reset() closes every file and switches files off.
struct OutputUnits {
  bool to_files = false;
  std::map<int, std::FILE*> files;
  void reset();
};
OutputUnits& output_units();
