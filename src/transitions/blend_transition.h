#pragma once

#include "render/image.h"

namespace vantrel {

struct TransitionSpan;

// Draws one frame of a planned transition: mixes the outgoing and incoming pictures
// (both straight-sized like the destination, premultiplied colour) according to the
// span's kind and params at the given timeline frame, and composites the mix over the
// destination in place. The outgoing and incoming pictures must have the destination's
// width and height. Never throws for a span produced by plan_transitions.
void blend_transition(Image& destination, Image const& outgoing, Image const& incoming,
                      TransitionSpan const& span, long long frame);

}  // namespace vantrel
