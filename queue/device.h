#pragma once
// Whether a worker's device is there for it, looked at without opening it (an
// open raises DTR, and may reset a modem).

#include <string>

namespace queue {

/// Why `device` cannot be used now, English: missing (also a link that points
/// at nothing), not a character device, or one this user may not read and
/// write; "" when it looks usable.
std::string DeviceProblem(const std::string& device);

}  // namespace queue
