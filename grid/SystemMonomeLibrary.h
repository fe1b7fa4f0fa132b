#pragma once

#include "MonomeLibrary.h"

#include <memory>

namespace tolv::monome
{

// The system's libmonome, loaded at run time; null when it is not installed
// or lacks one of the calls.
std::unique_ptr<MonomeLibrary> loadSystemMonomeLibrary();

} // namespace tolv::monome
