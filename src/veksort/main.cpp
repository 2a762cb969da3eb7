#include <cstdio>

int main() {
  std::fputs("VEKSort v1.01 - sorts the keyrings of vek; by the Vekora developers.\n", stderr);
  return 1;
}
