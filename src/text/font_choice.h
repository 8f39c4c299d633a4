#pragma once

#include "platform/font_catalog.h"

#include <string>
#include <vector>

namespace vantrel {

// The faces of one family: a custom font (its declared family name) or an installed
// family resolved for a requested name (possibly none).
struct FontFaces {
    std::string family;
    std::vector<platform::FaceDescriptor> faces;
};

// Index of the face that best fits the wanted weight (800 bold, else 400) and style:
// score = |weight - wanted|, plus 1000 when a regular request meets a heavier face or a
// bold request a lighter one, plus 100000 when the italic flag differs. The first of
// equal scores wins. -1 when there are no faces.
int choose_face(const std::vector<platform::FaceDescriptor>& faces, bool bold, bool italic);

// The installed faces for a requested family name: the family itself (ignoring case),
// else the family that fontconfig substitutes for it, else Arial, else Helvetica (each
// also through substitution). Empty when nothing is installed.
std::vector<platform::FaceDescriptor> resolve_installed_family(const std::string& name);

}  // namespace vantrel
