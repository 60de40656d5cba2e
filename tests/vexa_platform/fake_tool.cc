// A fake adb or link relay for the tests: records each call and answers from a table.
//   $FAKE_TOOLS_DIR/calls.log   one line per call: the program path, then each argument,
//                               tab-separated, escaped (\\ \t \n \r \0)
//   $FAKE_TOOLS_DIR/<name>.table, <name> the program's file name: lines
//     key \t status \t stdout \t stderr [\t hang]   (escaped the same way)
//   The key is the arguments after an optional "-s ID", joined by blanks; a key that ends
//   in '*' matches by prefix. The first matching line answers; "hang" sleeps until killed.
//   No match: status 0 and no output.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../common/fake_escape.h"

using vexa::test::escape_field;
using vexa::test::unescape_fields;

int main(int argc, char** argv) {
  const char* dir = std::getenv("FAKE_TOOLS_DIR");
  if (!dir) return 99;
  std::string line = escape_field(argv[0]);
  for (int i = 1; i < argc; ++i) line += "\t" + escape_field(argv[i]);
  line += "\n";
  const int fd = ::open((std::string(dir) + "/calls.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 98;
  ::close(fd);

  int first = 1;
  if (argc > 2 && std::string(argv[1]) == "-s") first = 3;
  std::string key;
  for (int i = first; i < argc; ++i) key += (i > first ? " " : "") + std::string(argv[i]);
  std::string name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  std::ifstream table(std::string(dir) + "/" + name + ".table");
  for (std::string row; std::getline(table, row);) {
    const std::vector<std::string> f = unescape_fields(row);
    if (f.size() < 4) continue;
    const std::string& k = f[0];
    const bool match = !k.empty() && k.back() == '*' ? key.compare(0, k.size() - 1, k, 0, k.size() - 1) == 0 : key == k;
    if (!match) continue;
    if (f.size() > 4 && f[4] == "hang") ::sleep(60);
    const std::string &out = f[2], &err = f[3];
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return std::atoi(f[1].c_str());
  }
  return 0;
}
