#include "src/unicode_printable.hpp"

#include <algorithm>

bool isPrintable(char32_t c) {
  // The first range that ends at or after c is the only one that can hold it.
  auto range = std::lower_bound(printableRanges.begin(), printableRanges.end(), c,
                                [](const CodePointRange& r, char32_t v) { return r.last < v; });
  return range != printableRanges.end() && range->first <= c;
}
