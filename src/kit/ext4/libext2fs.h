// libext2fs and e2p for C++. e2p.h declares its functions without C linkage
// guards, so it is wrapped here; include this header rather than either.
#pragma once

#include <ext2fs/ext2fs.h>

extern "C" {
#include <e2p/e2p.h>
}
