#pragma once

namespace vantrel {

class Timeline;

// Validates the "transitionIn"/"transitionOut" objects of every clip, pairs clip edges that
// meet on one track at one frame, appends the resulting spans and the reasons for invalid or
// conflicting transitions to the timeline, and sets every clip's in_span and out_span.
// Throws only the JSON library's errors (a clip "start"/"duration" that is not a number, a
// transition "kind" that is not a string).
void plan_transitions(Timeline& timeline);

}  // namespace vantrel
