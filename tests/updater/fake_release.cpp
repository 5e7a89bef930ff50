// A stand-in release executable: prints the version it was built with.
#include <cstdio>

int main() {
  std::puts("fake-release " FAKE_RELEASE_VERSION);
  return 0;
}
