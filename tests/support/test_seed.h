#pragma once
// The seed of a randomised test, so that a failure can be replayed: taken
// from OSTREL_TEST_SEED when it is set, else the test's own fixed seed or,
// for a test that draws afresh each run, one from std::random_device. It is
// printed, kept in the test's XML record and named in every failure of the
// test while the object lives.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <string>

namespace support {

class TTestSeed {
 public:
  explicit TTestSeed(std::optional<uint32_t> fixed = std::nullopt)
      : value_(Choose(fixed)), trace_(__FILE__, __LINE__, Replay(value_)) {
    std::cout << "seed " << value_ << " (" << Replay(value_) << ")" << std::endl;
    ::testing::Test::RecordProperty("seed", std::to_string(value_));
  }

  uint32_t Value() const { return value_; }

 private:
  static std::string Replay(uint32_t seed) {
    return "OSTREL_TEST_SEED=" + std::to_string(seed) + " replays it";
  }

  static uint32_t Choose(std::optional<uint32_t> fixed) {
    if (const char* text = std::getenv("OSTREL_TEST_SEED"); text && *text) {
      char* end = nullptr;
      const unsigned long long seed = std::strtoull(text, &end, 10);
      if (*end == '\0' && seed <= UINT32_MAX) return static_cast<uint32_t>(seed);
      ADD_FAILURE() << "OSTREL_TEST_SEED=" << text << " is not a number from 0 to " << UINT32_MAX;
    }
    return fixed ? *fixed : std::random_device{}();
  }

  uint32_t value_;
  ::testing::ScopedTrace trace_;
};

}  // namespace support
