/*
 * Keeps a set as a bit mask in one integer, so copying and comparing sets is plain integer work.
 */
#pragma once
// Small sets of enumeration values, bit n holding the value of ordinal n.

#include <initializer_list>

// Bits must have room for the highest ordinal: with an 8-bit type, ordinal 9 would be lost in the
// cast.
template <typename E, typename Bits>
class TSmallSet {
 public:
  constexpr TSmallSet() = default;
  constexpr TSmallSet(std::initializer_list<E> values) {
    for (E value : values) Include(value);
  }

  constexpr bool Contains(E value) const { return (bits_ & Bit(value)) != 0; }
  constexpr void Include(E value) { bits_ = static_cast<Bits>(bits_ | Bit(value)); }
  constexpr bool Empty() const { return bits_ == 0; }

  friend constexpr bool operator==(TSmallSet, TSmallSet) = default;

 private:
  static constexpr Bits Bit(E value) {
    return static_cast<Bits>(1u << static_cast<unsigned>(value));
  }

  Bits bits_ = 0;
};
