// A stand-in for the PCIe/USB link relay: the virtual board is reached over adb only, so
// "devices" lists no board; started without arguments it runs as the (idle) link until it
// is stopped.
#include <unistd.h>

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "devices") {
    std::fputs("List of devices attached\n", stdout);
    return 0;
  }
  if (argc == 1) {
    for (;;) ::pause();
  }
  std::fputs("usage: npu_link_relay [devices]\n", stderr);
  return 2;
}
