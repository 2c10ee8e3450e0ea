#pragma once
// Playback's arrangement files still name the scene catalogue by this path;
// it lives with the arrangement desk.
#include "qor_engine_core/arrangement/catalog.hpp"
