#pragma once

#include "timeline/timeline.h"

#include <string>
#include <vector>

namespace vantrel {

// Background-removal members of a visual clip whose "metadata"."cutout" is true: reads
// and checks the mask timing table into record.cutout_times (removing "cutoutMaskTimes"
// from the record's clip object), adds the reason "<id>: background removal needs
// processing" when the mask is not prepared, and checks the edge and tolerance settings.
void load_cutout_settings(TimelineClip& record, const std::string& clip_id, std::vector<std::string>& reasons);

}  // namespace vantrel
