// The power-2 law now lives with the engine's other laws; this name stays for the files that
// include it.
#pragma once

#include "../common/laws/power2.hpp"
