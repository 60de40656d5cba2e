#include "vexa/vexa_log/dump_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/error.h"

namespace vexa {

void init_dump_file(const std::string& filepath) {
  std::FILE* f = std::fopen(filepath.c_str(), "w+");
  if (!f) fail("cannot open '{}': {}", filepath, std::strerror(errno));
  std::fclose(f);
}

}  // namespace vexa
