#include "platform/system/composition.h"

#include <algorithm>
#include <iterator>

namespace {

struct TComposition {
  char32_t base, mark, composed;
};

// Every canonical pair whose composition Windows-1252 holds, sorted by base,
// then mark. Four entries a line keep the table readable.
// clang-format off
constexpr TComposition kCompositions[] = {
    {'A', 0x0300, 0x00C0}, {'A', 0x0301, 0x00C1}, {'A', 0x0302, 0x00C2}, {'A', 0x0303, 0x00C3},
    {'A', 0x0308, 0x00C4}, {'A', 0x030A, 0x00C5}, {'C', 0x0327, 0x00C7}, {'E', 0x0300, 0x00C8},
    {'E', 0x0301, 0x00C9}, {'E', 0x0302, 0x00CA}, {'E', 0x0308, 0x00CB}, {'I', 0x0300, 0x00CC},
    {'I', 0x0301, 0x00CD}, {'I', 0x0302, 0x00CE}, {'I', 0x0308, 0x00CF}, {'N', 0x0303, 0x00D1},
    {'O', 0x0300, 0x00D2}, {'O', 0x0301, 0x00D3}, {'O', 0x0302, 0x00D4}, {'O', 0x0303, 0x00D5},
    {'O', 0x0308, 0x00D6}, {'S', 0x030C, 0x0160}, {'U', 0x0300, 0x00D9}, {'U', 0x0301, 0x00DA},
    {'U', 0x0302, 0x00DB}, {'U', 0x0308, 0x00DC}, {'Y', 0x0301, 0x00DD}, {'Y', 0x0308, 0x0178},
    {'Z', 0x030C, 0x017D}, {'a', 0x0300, 0x00E0}, {'a', 0x0301, 0x00E1}, {'a', 0x0302, 0x00E2},
    {'a', 0x0303, 0x00E3}, {'a', 0x0308, 0x00E4}, {'a', 0x030A, 0x00E5}, {'c', 0x0327, 0x00E7},
    {'e', 0x0300, 0x00E8}, {'e', 0x0301, 0x00E9}, {'e', 0x0302, 0x00EA}, {'e', 0x0308, 0x00EB},
    {'i', 0x0300, 0x00EC}, {'i', 0x0301, 0x00ED}, {'i', 0x0302, 0x00EE}, {'i', 0x0308, 0x00EF},
    {'n', 0x0303, 0x00F1}, {'o', 0x0300, 0x00F2}, {'o', 0x0301, 0x00F3}, {'o', 0x0302, 0x00F4},
    {'o', 0x0303, 0x00F5}, {'o', 0x0308, 0x00F6}, {'s', 0x030C, 0x0161}, {'u', 0x0300, 0x00F9},
    {'u', 0x0301, 0x00FA}, {'u', 0x0302, 0x00FB}, {'u', 0x0308, 0x00FC}, {'y', 0x0301, 0x00FD},
    {'y', 0x0308, 0x00FF}, {'z', 0x030C, 0x017E},
};
// clang-format on

struct TSingleton {
  char32_t from, to;
};

// The characters whose canonical form is a single other one, where that one
// is in Windows-1252 or is an accent of the table above. Sorted.
constexpr TSingleton kSingletons[] = {
    {0x0340, 0x0300}, {0x0341, 0x0301}, {0x037E, ';'}, {0x0387, 0x00B7},
    {0x1FEF, '`'},    {0x1FFD, 0x00B4}, {0x212A, 'K'}, {0x212B, 0x00C5},
};

}  // namespace

char32_t ComposeForCp1252(char32_t base, char32_t mark) {
  const auto before = [](const TComposition& entry, const TComposition& wanted) {
    return entry.base != wanted.base ? entry.base < wanted.base : entry.mark < wanted.mark;
  };
  const TComposition wanted{base, mark, 0};
  const auto* found =
      std::lower_bound(std::begin(kCompositions), std::end(kCompositions), wanted, before);
  if (found == std::end(kCompositions) || found->base != base || found->mark != mark) return 0;
  return found->composed;
}

char32_t CanonicalForCp1252(char32_t code_point) {
  const auto* found = std::lower_bound(
      std::begin(kSingletons), std::end(kSingletons), code_point,
      [](const TSingleton& entry, char32_t wanted) { return entry.from < wanted; });
  if (found == std::end(kSingletons) || found->from != code_point) return code_point;
  return found->to;
}
