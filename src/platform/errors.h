#pragma once
#include "core/errors.h"  // moved to the base layer
