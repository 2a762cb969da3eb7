#include <cstdio>

#include "support/exit.h"

int main() {
  std::fputs("\aThis function is not available yet.\n", stderr);
  vek::exitVEK(127);
}
