// Creating or emptying a file that a later writer appends to.
#pragma once

#include <string>

namespace vexa {

// Opens `filepath` with truncation and closes it: the file exists and is empty afterwards.
// A symbolic link there is replaced by the new file (what it names is left as it was). A
// path that cannot be opened, or names something other than a regular file (a FIFO, a
// device, a folder, or a link to one: left as it is), throws vexa::ValueError naming the
// path and the reason.
void init_dump_file(const std::string& filepath);

}  // namespace vexa
