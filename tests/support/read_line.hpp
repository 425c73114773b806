// One line from a child's output pipe, read a byte at a time so nothing past it is taken.
#pragma once

#include <string>

#include <unistd.h>

namespace test_support {

// The bytes up to the next "\n" (not included), or up to the end of the stream.
inline std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

}  // namespace test_support
