// The engine's JSON facility: value tree, strict reader, writers, number forms.
#pragma once

#include "qor_json/number.hpp"
#include "qor_json/read.hpp"
#include "qor_json/scan.hpp"
#include "qor_json/value.hpp"
#include "qor_json/write.hpp"
