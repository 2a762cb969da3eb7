#include "support/charset.h"

namespace vek {

const unsigned char* to_local_table = nullptr;
const unsigned char* to_external_table = nullptr;

unsigned char to_external(unsigned char c) {
  return (to_external_table != nullptr && c >= 128) ? to_external_table[c - 128] : c;
}

unsigned char to_local(unsigned char c) {
  return (to_local_table != nullptr && c >= 128) ? to_local_table[c - 128] : c;
}

}  // namespace vek
