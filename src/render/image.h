#pragma once
#include "core/image.h"  // moved to the base layer
