// tallowmere-cli: for now, prints where Tallowmere keeps its files.
#include <cstdio>

#include <fmt/format.h>

#include "common/paths.hpp"
#include "transcribe/whisper_info.hpp"

int main() {
  fmt::print("Product folder: {}\n", common::paths::product_dir().string());
  fmt::print("Log folder: {}\n", common::paths::log_dir().string());
  fmt::print("whisper.cpp: {}\n", transcribe::whisper_info::version());
  return 0;
}
