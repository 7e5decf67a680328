// The one error type of the tool kit: a message for the user, in UTF-8.
// Commands and jobs catch it at their boundary, print it and exit non-zero.
#pragma once

#include <stdexcept>
#include <string>

namespace tandrel::kit {

class Failure : public std::runtime_error {
  public:
    explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

} // namespace tandrel::kit
