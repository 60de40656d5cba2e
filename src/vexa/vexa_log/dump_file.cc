#include "vexa/vexa_log/dump_file.h"

#include "support/files.h"

namespace vexa {

void init_dump_file(const std::string& filepath) { empty_file(filepath); }

}  // namespace vexa
