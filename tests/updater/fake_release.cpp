// A stand-in release executable: prints the version it was built with.
#include <cstdio>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

int main() {
#if defined(_WIN32)
  _setmode(_fileno(stdout), _O_BINARY);  // "\n" as on every system
#endif
  std::puts("fake-release " FAKE_RELEASE_VERSION);
  return 0;
}
