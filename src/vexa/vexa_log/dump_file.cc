/*
 * Leaves an empty regular file behind for a later writer to append to.
 */
#include "vexa/vexa_log/dump_file.h"

#include <unistd.h>

#include "support/files.h"

namespace vexa {

void init_dump_file(const std::string& filepath) {
  const int fd = open_output_file(filepath, OutputOpen::empty, "the log file");
  ::close(fd);
}

}  // namespace vexa
