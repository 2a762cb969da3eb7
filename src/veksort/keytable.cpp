#include "keytable.h"

#include <cstring>
#include <utility>

namespace veksort {

int compare_keys(const key_entry& a, const key_entry& b, sort_mode mode, bool descending) {
  int result = 0;
  switch (mode) {
    case SORT_USERID: {
      // sort_name is padded with NUL bytes, so memcmp (unsigned bytes) orders
      // it as strncmp would, without looking for the terminator.
      const int c = std::memcmp(a.sort_name, b.sort_name, SORT_NAME_LEN);
      result = c < 0 ? -1 : (c > 0 ? 1 : 0);
      break;
    }
    case SORT_KEYID: result = a.key_id32 < b.key_id32 ? -1 : 1; break;
    case SORT_DATE: result = a.created < b.created ? -1 : 1; break;
    case SORT_SIZE: result = a.bits < b.bits ? -1 : 1; break;
    case SORT_NONE: return 0;
  }
  return descending ? -result : result;
}

void sort_keys(key_entry** keys, int count, sort_mode mode, bool descending) {
  // Recursion on the shorter side and a loop on the longer one keep the stack
  // shallow; the two sides are disjoint, so the result is the same as sorting
  // the lower side first and the upper side after it.
  int lo = 0;
  int hi = count - 1;
  while (lo < hi) {
    std::swap(keys[lo], keys[lo + (hi - lo) / 2]);
    int last = lo;
    for (int i = lo + 1; i <= hi; ++i) {
      if (compare_keys(*keys[i], *keys[lo], mode, descending) < 0) {
        ++last;
        std::swap(keys[last], keys[i]);
      }
    }
    std::swap(keys[lo], keys[last]);
    if (last - lo < hi - last) {
      sort_keys(keys + lo, last - lo, mode, descending);
      lo = last + 1;
    } else {
      sort_keys(keys + last + 1, hi - last, mode, descending);
      hi = last - 1;
    }
  }
}

}  // namespace veksort
