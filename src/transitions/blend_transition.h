#pragma once

#include "core/image.h"

namespace vantrel {

struct TransitionSpan;

// Draws one frame of a planned transition: mixes the outgoing and incoming pictures
// (premultiplied colour, the destination's width and height) according to the span's
// kind and params at the given timeline frame, and composites the mix over the
// destination in place. Rows may be split over up to 8 threads started and joined within
// the call. Never throws for a span produced by plan_transitions.
void blend_transition(Image& destination, Image const& outgoing, Image const& incoming,
                      TransitionSpan const& span, long long frame);

}  // namespace vantrel
