#pragma once
#include "timeline/plan_transitions.h"  // moved next to the document
