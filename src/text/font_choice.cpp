/*
 * Finds the installed faces that serve a family name, then picks from such a list the one face
 * closest to a bold and italic request; an empty list from the first step becomes index -1 in the
 * second, so callers have to test for it.
 */
#include "text/font_choice.h"

#include <cmath>

namespace vantrel {

int choose_face(const std::vector<platform::FaceDescriptor>& faces, bool bold, bool italic) {
    const double wanted = bold ? 800 : 400;
    int best = -1;
    double best_score = 0;
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const double weight = faces[i].weight;
        double score = std::fabs(weight - wanted);
        // For a bold request, faces of weight 700 and 900 score 1100 and 100, so 900 wins although
        // both are 100 away from 800.
        if ((wanted < 500 && weight > wanted) || (wanted >= 500 && weight < wanted)) score += 1000;
        if (faces[i].italic != italic) score += 100000;
        if (best < 0 || score < best_score) {
            best = static_cast<int>(i);
            best_score = score;
        }
    }
    return best;
}

namespace {

std::vector<platform::FaceDescriptor> family_or_substitute(const std::string& name) {
    auto faces = platform::installed_family_faces(name);
    if (!faces.empty()) return faces;
    // Aliases live only in fontconfig's substitution (Arial, Helvetica: Liberation Sans).
    const std::string substitute = platform::substitute_family(name);
    // With no substitute the list stays empty, which sends resolve_installed_family on to its next
    // name.
    if (!substitute.empty()) faces = platform::installed_family_faces(substitute);
    return faces;
}

}  // namespace

std::vector<platform::FaceDescriptor> resolve_installed_family(const std::string& name) {
    for (const std::string& candidate : {name, std::string("Arial"), std::string("Helvetica")}) {
        auto faces = family_or_substitute(candidate);
        if (!faces.empty()) return faces;
    }
    return {};
}

}  // namespace vantrel
