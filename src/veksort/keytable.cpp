#include "keytable.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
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

namespace {

// The quicksort works on 32-bit sort keys copied out of the records into one
// array beside the record pointers, so that its many comparisons read
// consecutive memory and never go through the records. For the user ID
// order the key is the rank of the key's name among the distinct names:
// ranks compare as the names do, equal names included.
struct name_key {
  uint64_t w[4];  // the 26 name bytes, big-endian, so that words compare as the bytes
};

bool operator<(const name_key& a, const name_key& b) {
  if (a.w[0] != b.w[0]) return a.w[0] < b.w[0];
  if (a.w[1] != b.w[1]) return a.w[1] < b.w[1];
  if (a.w[2] != b.w[2]) return a.w[2] < b.w[2];
  return a.w[3] < b.w[3];
}

name_key name_key_of(const key_entry& k) {
  name_key key = {};
  for (int i = 0; i < SORT_NAME_LEN; ++i) {
    key.w[i / 8] |= uint64_t{static_cast<unsigned char>(k.sort_name[i])} << (56 - 8 * (i % 8));
  }
  return key;
}

// Fills ranks[i] with the rank of entries[i]'s name among the distinct
// names (0 for the smallest); false when there is no memory for it.
bool rank_names(key_entry* const* entries, int count, uint32_t* ranks) {
  const auto n = static_cast<size_t>(count);
  const std::unique_ptr<name_key[]> names(new (std::nothrow) name_key[n]);
  const std::unique_ptr<uint32_t[]> by_name(new (std::nothrow) uint32_t[n]);
  if (!names || !by_name) return false;
  for (size_t i = 0; i < n; ++i) {
    names[i] = name_key_of(*entries[i]);
    by_name[i] = static_cast<uint32_t>(i);
  }
  std::sort(by_name.get(), by_name.get() + n,
            [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
  uint32_t rank = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && names[by_name[i - 1]] < names[by_name[i]]) ++rank;
    ranks[by_name[i]] = rank;
  }
  return true;
}

// Keys tested a block at a time when the partition looks for keys to move
// (the test of a whole block compiles to a few vector compares).
constexpr int SCAN_BLOCK = 32;

// The keyring sorter's quicksort over keys[lo..hi] and entries[lo..hi] in
// step. `before(x, pivot)` is compare_keys(x, pivot) < 0 for the run's mode
// and direction. Swaps of a key with itself are left out, and a block in
// which no key moves, or in which every key would be swapped with itself, is
// passed over after one test of the whole block: the key by key loop leaves
// those keys where they are as well, so the permutation is the same, and
// long runs of equal keys (which make this quicksort peel off one key per
// pass) cost a quick scan instead of a compare and branch per key.
template <class Before>
void quicksort(uint32_t* keys, key_entry** entries, int lo, int hi, Before before) {
  const auto swap_both = [&](int a, int b) {
    std::swap(keys[a], keys[b]);
    std::swap(entries[a], entries[b]);
  };
  // Recursion on the shorter side and a loop on the longer one keep the stack
  // shallow; the two sides are disjoint, so the result is the same as sorting
  // the lower side first and the upper side after it.
  while (lo < hi) {
    swap_both(lo, lo + (hi - lo) / 2);
    const uint32_t pivot = keys[lo];
    int last = lo;
    const auto step = [&](int i) {
      if (before(keys[i], pivot) && ++last != i) swap_both(last, i);
    };
    int i = lo + 1;
    for (; i + SCAN_BLOCK - 1 <= hi; i += SCAN_BLOCK) {
      unsigned any = 0;
      unsigned all = 1;
      for (int j = 0; j < SCAN_BLOCK; ++j) {
        const unsigned moves = before(keys[i + j], pivot);
        any |= moves;
        all &= moves;
      }
      if (any == 0) continue;
      // Every key moves, each onto its own place: the swaps change nothing.
      if (all && last + 1 == i) {
        last += SCAN_BLOCK;
        continue;
      }
      for (int j = 0; j < SCAN_BLOCK; ++j) step(i + j);
    }
    for (; i <= hi; ++i) step(i);
    swap_both(lo, last);
    if (last - lo < hi - last) {
      quicksort(keys, entries, lo, last - 1, before);
      lo = last + 1;
    } else {
      quicksort(keys, entries, last + 1, hi, before);
      hi = last - 1;
    }
  }
}

}  // namespace

int sort_keys(key_entry** keys, int count, sort_mode mode, bool descending) {
  if (count < 2 || mode == SORT_NONE) return 0;
  const auto n = static_cast<size_t>(count);
  const std::unique_ptr<uint32_t[]> sort_key(new (std::nothrow) uint32_t[n]);
  if (!sort_key) return -1;
  uint32_t* k = sort_key.get();
  switch (mode) {
    case SORT_USERID:
      if (!rank_names(keys, count, k)) return -1;
      break;
    case SORT_KEYID:
      for (size_t i = 0; i < n; ++i) k[i] = keys[i]->key_id32;
      break;
    case SORT_DATE:
      for (size_t i = 0; i < n; ++i) k[i] = keys[i]->created;
      break;
    case SORT_SIZE:
      for (size_t i = 0; i < n; ++i) k[i] = keys[i]->bits;
      break;
    case SORT_NONE: break;
  }
  // compare_keys gives -1 for a smaller key and +1 otherwise; descending
  // negates that, so there a key moves when it is not smaller. User IDs may
  // compare 0, which moves in neither direction.
  if (mode == SORT_USERID && descending) {
    quicksort(k, keys, 0, count - 1, [](uint32_t x, uint32_t p) { return p < x; });
  } else if (descending) {
    quicksort(k, keys, 0, count - 1, [](uint32_t x, uint32_t p) { return !(x < p); });
  } else {
    quicksort(k, keys, 0, count - 1, [](uint32_t x, uint32_t p) { return x < p; });
  }
  return 0;
}

}  // namespace veksort
