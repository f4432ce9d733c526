#pragma once

#include <string>

namespace Quarvel::Core {

// A printable form of a mesh name for messages: valid UTF-8 is kept, control
// characters and invalid bytes are written as \xNN.
std::string printable_name(const std::string& name);

}  // namespace Quarvel::Core
