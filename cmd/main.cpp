// ferrydock: a self-hosted file-sharing server.
#include <cstdio>

int main() {
  std::fputs("ferrydock: server assembly is not built yet\n", stderr);
  return 2;
}
