#pragma once
#include "core/json_read.h"  // moved to the base layer
