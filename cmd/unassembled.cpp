// Stands in for the server while a component of the assembly is missing.
#include <cstdio>

int main() {
  std::fputs("ferrydock: server assembly is not built yet\n", stderr);
  return 2;
}
