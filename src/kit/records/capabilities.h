// File capabilities: the "security.capability" attribute (revisions 1, 2 and
// 3 of the kernel's format) and the 64-bit mask fs_config lines carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::kit {

// The permitted set of a capability attribute; nothing when it is malformed
// (an unknown revision or the wrong length for its revision).
std::optional<std::uint64_t> CapabilityMaskFromXattr(std::string_view value);

// The attribute Android writes for `mask`: revision 2, effective, the mask
// permitted and nothing inheritable.
std::string CapabilityXattrFromMask(std::uint64_t mask);

} // namespace tandrel::kit
