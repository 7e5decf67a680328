// A failure that ends all of the work at hand, not only the item being
// worked on: the user asked to stop, or the output's disk cannot take what
// is about to be written. Code that goes on past a failed item, or keeps a
// part it cannot read as it is, lets these through.
#pragma once

#include "core/failure.h"

namespace tandrel::kit {

class Halted : public Failure {
  public:
    using Failure::Failure;
};

} // namespace tandrel::kit
