#pragma once

// Background removal of media clips from a prepared mask video: the matte of the source
// time being shown becomes the picture's alpha (plain cutout, or "backgroundRemoval"
// mode "transparent"), or mixes the picture over a replacement background ("blur",
// "solidColor", "photo"). All matte work runs at mask resolution; only the final
// bilinear sample runs per picture pixel.

#include "core/image.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vantrel {

class MediaPool;

// The render core's entry point, called after MediaPool::video gave the clip's picture
// and before the horizontal flip, for clip records whose cutout table is not empty.
//   picture:        the decoded picture (straight RGBA, w x h), modified in place
//   source_time:    the clamped source time u of that picture, in seconds
//   cutout_times:   the clip record's timing table (cutout_times)
//   metadata:       the working clip's "metadata" object (drafts merged)
//   session_key:    the clip's decoder session key; the mask frame is fetched with the
//                   suffix session_key + ":cutout" at 1024 x 1024, the photo with
//                   session_key + ":cutout-photo"
//   pool:           the render core's media pool
// Raises the JSON library's errors (missing "cutoutMaskPath", wrong member types) and
// the media pool's errors when the mask video or the photo cannot be decoded.
void apply_cutout(Image& picture, double source_time, const std::vector<double>& cutout_times,
                  const nlohmann::json& metadata, const std::string& session_key, MediaPool& pool);

// Index of the mask frame for source time u: the entry before the first table entry
// greater than u + tolerance, or 0 when there is none before it.
std::size_t cutout_mask_index(const std::vector<double>& cutout_times, double source_time,
                              double tolerance);

// Fetches the replacement photo: (path, side) -> picture fitted inside side x side.
using CutoutPhotoFetch = std::function<Image(const std::string& path, int side)>;

// The matte work on an already fetched mask frame (its red channel is the raw matte):
// plain cutout or background removal as selected by metadata. fetch_photo is called at
// most once, only in "photo" mode with a non-empty "cutoutPhotoPath".
void apply_cutout_matte(Image& picture, const Image& mask_frame, const nlohmann::json& metadata,
                        const CutoutPhotoFetch& fetch_photo);

}  // namespace vantrel
