// Process entry of the vantle executable.
#include <cstdio>

int main(int argc, char** argv) {
  std::puts("Vantle CLI");
  return 0;
}
