#pragma once
// A capability left out of the calling thread's effective set for a while:
// a test run as root then meets the checks that other users meet (an
// exclusive open, say). Capabilities belong to each thread, so the test's
// other threads keep theirs.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace support {

class WithoutCapability {
 public:
  explicit WithoutCapability(int capability) : capability_(capability) {
    if (!Read()) return;
    saved_ = data_[Word()].effective;
    data_[Word()].effective &= ~Bit();
    dropped_ = ::syscall(SYS_capset, &header_, data_) == 0;
  }
  ~WithoutCapability() {
    if (!dropped_) return;
    data_[Word()].effective = saved_;
    // Taking back a capability that is still permitted cannot fail.
    ::syscall(SYS_capset, &header_, data_);
  }
  WithoutCapability(const WithoutCapability&) = delete;
  WithoutCapability& operator=(const WithoutCapability&) = delete;

  /// False when the thread's capabilities could not be read or changed.
  bool Dropped() const { return dropped_; }

 private:
  bool Read() { return ::syscall(SYS_capget, &header_, data_) == 0; }
  int Word() const { return capability_ / 32; }
  __u32 Bit() const { return __u32{1} << (capability_ % 32); }

  int capability_;
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data_[_LINUX_CAPABILITY_U32S_3]{};
  __u32 saved_ = 0;
  bool dropped_ = false;
};

}  // namespace support
