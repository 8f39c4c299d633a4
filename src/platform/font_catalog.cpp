/*
 * Finds installed faces through fontconfig, by family name or by the characters they must cover,
 * and lists the faces of a font file in memory through FreeType. Both routes end in a
 * FaceDescriptor: descriptor_of builds it from a fontconfig pattern, memory_face from the file's
 * bytes. They share read_traits, so weight, slant and width are on the same scales whichever way a
 * font arrives. The public functions that query fontconfig call ensure_fontconfig first; the
 * helpers rely on that.
 */
#include "platform/font_catalog.h"

#include "platform/freetype_library.h"

#include <fontconfig/fontconfig.h>
#include <fontconfig/fcfreetype.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vantrel::platform {
namespace {

struct PatternDeleter {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
// Destroying a set also destroys the patterns in it, so an entry of set->fonts must not be wrapped
// in a Pattern of its own.
struct FontSetDeleter {
    void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
struct ObjectSetDeleter {
    void operator()(FcObjectSet* s) const { FcObjectSetDestroy(s); }
};
struct CharSetDeleter {
    void operator()(FcCharSet* s) const { FcCharSetDestroy(s); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDeleter>;
using FontSet = std::unique_ptr<FcFontSet, FontSetDeleter>;
using ObjectSet = std::unique_ptr<FcObjectSet, ObjectSetDeleter>;
using CharSet = std::unique_ptr<FcCharSet, CharSetDeleter>;

// fontconfig initializes itself on first use; doing it once up front keeps that off
// the threads that query it later.
void ensure_fontconfig() {
    // A static local is initialized once even when several threads arrive together; the later ones
    // wait for the first.
    static const bool initialized = [] {
#if defined(__SANITIZE_ADDRESS__)
        // fontconfig's configuration parser leaves a few hundred bytes that only encoded offsets
        // point at, once per process: not a leak of ours. Only this start-up is exempt from the
        // leak checker; fontconfig objects the engine fails to free later are reported.
        __lsan::ScopedDisabler startup;
#endif
        return FcInit() == FcTrue;
    }();
    (void)initialized;
}

// The value belongs to the pattern, so it is copied out here. A missing property gives an empty
// string.
std::string first_string(const FcPattern* pattern, const char* object) {
    FcChar8* value = nullptr;
    if (FcPatternGetString(pattern, object, 0, &value) != FcResultMatch || value == nullptr) return {};
    return reinterpret_cast<const char*>(value);
}

bool has_family_ignoring_case(const FcPattern* pattern, const std::string& family) {
    FcChar8* value = nullptr;
    // A face can carry several family names, such as localized ones, so each is compared until
    // fontconfig has no value at index i.
    for (int i = 0; FcPatternGetString(pattern, FC_FAMILY, i, &value) == FcResultMatch; ++i) {
        if (value != nullptr &&
            FcStrCmpIgnoreCase(value, reinterpret_cast<const FcChar8*>(family.c_str())) == 0) {
            return true;
        }
    }
    return false;
}

// Outline formats that HarfBuzz shapes and whose outlines FreeType gives in font units.
bool usable_format(const FcPattern* pattern) {
    const std::string format = first_string(pattern, FC_FONTFORMAT);
    return format == "TrueType" || format == "CFF";
}

// Traits of a face from its fontconfig pattern (installed or queried from memory).
void read_traits(const FcPattern* pattern, FaceDescriptor& face) {
    // fontconfig has its own weight scale, which is converted to OpenType classes: 80 (regular)
    // becomes 400 and 200 (bold) becomes 700. Without a readable weight the descriptor keeps its
    // default.
    double weight = FC_WEIGHT_REGULAR;
    if (FcPatternGetDouble(pattern, FC_WEIGHT, 0, &weight) == FcResultMatch) {
        face.weight = FcWeightToOpenTypeDouble(weight);
    } else {
        int iweight = 0;
        if (FcPatternGetInteger(pattern, FC_WEIGHT, 0, &iweight) == FcResultMatch) {
            face.weight = FcWeightToOpenTypeDouble(iweight);
        }
    }
    // The getters leave the variable alone when the property is missing, so the value set
    // beforehand is the default. Oblique counts as italic, as it also differs from roman.
    int slant = FC_SLANT_ROMAN;
    FcPatternGetInteger(pattern, FC_SLANT, 0, &slant);
    face.italic = slant != FC_SLANT_ROMAN;
    int width = FC_WIDTH_NORMAL;
    FcPatternGetInteger(pattern, FC_WIDTH, 0, &width);
    face.width = width;
}

// fontconfig lists a variable font as a whole besides its named instances. This picks out the
// whole, which has ranges instead of one weight or width; the instances remain usable as faces.
bool is_variable_master(const FcPattern* pattern) {
    FcBool variable = FcFalse;
    return FcPatternGetBool(pattern, FC_VARIABLE, 0, &variable) == FcResultMatch && variable == FcTrue;
}

std::optional<FaceDescriptor> descriptor_of(const FcPattern* pattern) {
    if (!usable_format(pattern) || is_variable_master(pattern)) return std::nullopt;
    FaceDescriptor face;
    face.path = first_string(pattern, FC_FILE);
    if (face.path.empty()) return std::nullopt;
    // For a named instance the high 16 bits hold the instance number, so this is not always a
    // plain position in the file.
    FcPatternGetInteger(pattern, FC_INDEX, 0, &face.index);
    face.family = first_string(pattern, FC_FAMILY);
    read_traits(pattern, face);
    return face;
}

std::optional<FaceDescriptor> match_with_chars(std::u32string_view cps, const std::string& family, bool color) {
    Pattern pattern(FcPatternCreate());
    CharSet chars(FcCharSetCreate());
    // An empty request is refused because the empty set is a subset of any coverage, so any font
    // would pass the test below.
    if (!pattern || !chars || cps.empty()) return std::nullopt;
    for (char32_t cp : cps) FcCharSetAddChar(chars.get(), static_cast<FcChar32>(cp));
    FcPatternAddCharSet(pattern.get(), FC_CHARSET, chars.get());
    if (!family.empty()) FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    // Colour is only a preference in the matching: a face without colour can still be returned if
    // it covers the characters.
    if (color) FcPatternAddBool(pattern.get(), FC_COLOR, FcTrue);
    // fontconfig expects both substitutions, the configured rules and then the defaults, before a
    // pattern is matched or sorted.
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    Pattern match(FcFontMatch(nullptr, pattern.get(), &result));
    if (!match) return std::nullopt;
    // FcFontMatch returns the nearest font even when it lacks the characters, so its coverage is
    // checked here. The set belongs to the match and must not be destroyed.
    FcCharSet* covered = nullptr;
    if (FcPatternGetCharSet(match.get(), FC_CHARSET, 0, &covered) != FcResultMatch || covered == nullptr ||
        FcCharSetIsSubset(chars.get(), covered) != FcTrue) {
        return std::nullopt;
    }
    return descriptor_of(match.get());
}

// The best face for the characters (fontconfig's order for the family), among those that have
// them all.
std::optional<FaceDescriptor> sorted_match_with_chars(std::u32string_view cps, const std::string& family) {
    Pattern pattern(FcPatternCreate());
    CharSet chars(FcCharSetCreate());
    if (!pattern || !chars || cps.empty()) return std::nullopt;
    for (char32_t cp : cps) FcCharSetAddChar(chars.get(), static_cast<FcChar32>(cp));
    FcPatternAddCharSet(pattern.get(), FC_CHARSET, chars.get());
    if (!family.empty()) FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    // FcFalse turns off trimming, which drops fonts that add no new characters to those before
    // them. If one font has the base, a second the mark and a third both, trimming would lose the
    // third, the only one that can serve the cluster.
    FontSet set(FcFontSort(nullptr, pattern.get(), FcFalse, nullptr, &result));
    if (!set) return std::nullopt;
    for (int i = 0; i < set->nfont; ++i) {
        FcCharSet* covered = nullptr;
        if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &covered) != FcResultMatch || covered == nullptr ||
            FcCharSetIsSubset(chars.get(), covered) != FcTrue) {
            continue;
        }
        // Sorted entries are bare font patterns; this merges in the request and the
        // configuration's font rules, as FcFontMatch does for its own result. When descriptor_of
        // refuses the face, the search goes on with the next font.
        Pattern rendered(FcFontRenderPrepare(nullptr, pattern.get(), set->fonts[i]));
        if (rendered) {
            if (auto face = descriptor_of(rendered.get())) return face;
        }
    }
    return std::nullopt;
}

// The face `id` of a font file in memory (with a named instance in its high bits) and its
// traits as fontconfig reads them; the index is the one fontconfig gives that face.
std::optional<FaceDescriptor> memory_face(const std::shared_ptr<const std::vector<std::uint8_t>>& data, long id) {
    // The low 16 bits of the id are the face index and the high bits the instance, counted from 1:
    // instance 2 of face 1 is 2 * 65536 + 1 = 131073.
    FreeTypeFace face = open_memory_face(data->data(), data->size(), id);
    if (!face || !FT_IS_SFNT(face.get())) return std::nullopt;
    FaceDescriptor descriptor;
    descriptor.data = data;
    descriptor.index = static_cast<int>(id);
    if (face->family_name != nullptr) descriptor.family = face->family_name;
    // The name only fills the file property of the query; path stays empty, which is how key()
    // recognizes a memory font. If the query fails, the default traits and the given id stand.
    Pattern traits(FcFreeTypeQueryFace(face.get(), reinterpret_cast<const FcChar8*>("memory"), static_cast<unsigned>(id), nullptr));
    if (traits) {
        read_traits(traits.get(), descriptor);
        if (id >> 16) FcPatternGetInteger(traits.get(), FC_INDEX, 0, &descriptor.index);
    }
    return descriptor;
}

}  // namespace

std::string FaceDescriptor::key() const {
    // Memory fonts are told apart by the address of their buffer, so the same file loaded into two
    // buffers gives two keys.
    std::string file = path.empty() ? "memory:" + std::to_string(reinterpret_cast<std::uintptr_t>(data.get())) : path;
    return file + "#" + std::to_string(index);
}

std::vector<FaceDescriptor> installed_family_faces(const std::string& family) {
    ensure_fontconfig();
    std::vector<FaceDescriptor> faces;
    // fontconfig names are C strings: a name with a NUL in it is no installed family.
    if (family.find('\0') != std::string::npos) return faces;
    Pattern pattern(FcPatternCreate());
    // The listed patterns carry only the properties named here. Whatever descriptor_of and
    // read_traits read must be in this list: without FC_FONTFORMAT, for example, every face would
    // be refused.
    ObjectSet objects(FcObjectSetBuild(FC_FAMILY, FC_FILE, FC_INDEX, FC_WEIGHT, FC_SLANT, FC_WIDTH, FC_FONTFORMAT,
                                       FC_VARIABLE, static_cast<char*>(nullptr)));
    if (!pattern || !objects) return faces;
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FontSet set(FcFontList(nullptr, pattern.get(), objects.get()));
    if (!set) return faces;
    for (int i = 0; i < set->nfont; ++i) {
        // The listing ignores blanks as well as case; only case may differ here.
        if (!has_family_ignoring_case(set->fonts[i], family)) continue;
        if (auto face = descriptor_of(set->fonts[i])) faces.push_back(std::move(*face));
    }
    std::sort(faces.begin(), faces.end(), [](const FaceDescriptor& a, const FaceDescriptor& b) {
        // Widths are ranked by their distance from 100, so 87 comes before 75, while 75 and 125
        // tie and fall to the path and then the index.
        const int wa = std::abs(a.width - 100);
        const int wb = std::abs(b.width - 100);
        if (wa != wb) return wa < wb;
        if (a.path != b.path) return a.path < b.path;
        return a.index < b.index;
    });
    return faces;
}

std::string substitute_family(const std::string& family) {
    ensure_fontconfig();
    if (family.find('\0') != std::string::npos) return {};
    Pattern pattern(FcPatternCreate());
    if (!pattern) return {};
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    Pattern match(FcFontMatch(nullptr, pattern.get(), &result));
    if (!match) return {};
    // The name is read from the font that was matched, so it is an installed family, though it may
    // have little in common with the one asked for.
    return first_string(match.get(), FC_FAMILY);
}

std::optional<FaceDescriptor> fallback_face(char32_t cp, const std::string& family, bool prefer_color) {
    ensure_fontconfig();
    const std::u32string one(1, cp);
    if (prefer_color) {
        // Nothing comes back when the best match lacks the character or is refused by
        // descriptor_of; the search then runs again without the colour preference.
        if (auto face = match_with_chars(one, family, true)) return face;
    }
    return match_with_chars(one, family, false);
}

std::optional<FaceDescriptor> fallback_face(std::u32string_view cluster, const std::string& family) {
    ensure_fontconfig();
    // The single best match is tried first; only when it fails is the full sorted list of fonts
    // walked.
    if (auto face = match_with_chars(cluster, family, false)) return face;
    return sorted_match_with_chars(cluster, family);
}

std::vector<FaceDescriptor> faces_from_memory(std::shared_ptr<const std::vector<std::uint8_t>> data) {
    std::vector<FaceDescriptor> faces;
    if (!data || data->empty()) return faces;
    ensure_fontconfig();
    // A negative index asks FreeType only to recognize the file and count its faces.
    FreeTypeFace probe = open_memory_face(data->data(), data->size(), -1);
    if (!probe) return faces;
    const FT_Long count = probe->num_faces;
    probe.reset();
    for (FT_Long i = 0; i < count; ++i) {
        FreeTypeFace face = open_memory_face(data->data(), data->size(), i);
        // A face that cannot be opened is passed over, and the others in the collection are still
        // listed.
        if (!face || !FT_IS_SFNT(face.get())) continue;
        // FreeType keeps the number of named instances in the high bits of style_flags. A variable
        // font that has none is listed below as a plain face.
        const FT_Long instances = face->style_flags >> 16;
        if (FT_HAS_MULTIPLE_MASTERS(face.get()) && instances > 0) {
            // A variable font: its named instances are the faces, as fontconfig lists them
            // for an installed copy (the instance at the default coordinates under the plain
            // face index), normal width first.
            face.reset();
            std::vector<FaceDescriptor> named;
            // Starts at 1, since 0 in the high bits means the face without an instance.
            for (FT_Long k = 1; k <= instances; ++k) {
                const long id = (k << 16) | i;
                if (auto instance = memory_face(data, id)) {
                    // Instances that fontconfig gives the same index are one face to it, so only
                    // the first is kept and indexes stay unique.
                    const bool seen = std::any_of(named.begin(), named.end(),
                                                  [&](const FaceDescriptor& f) { return f.index == instance->index; });
                    if (!seen) named.push_back(std::move(*instance));
                }
            }
            // Sorted for each face of the file on its own, so the faces of a collection keep their
            // file order.
            std::stable_sort(named.begin(), named.end(), [](const FaceDescriptor& a, const FaceDescriptor& b) {
                const int wa = std::abs(a.width - 100);
                const int wb = std::abs(b.width - 100);
                if (wa != wb) return wa < wb;
                return a.index < b.index;
            });
            for (FaceDescriptor& f : named) faces.push_back(std::move(f));
            continue;
        }
        // Closed first because memory_face opens the face again for itself.
        face.reset();
        if (auto descriptor = memory_face(data, i)) faces.push_back(std::move(*descriptor));
    }
    return faces;
}

}  // namespace vantrel::platform
