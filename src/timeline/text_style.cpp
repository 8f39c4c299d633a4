/*
 * Reads a clip's text object into typed, clamped style and area values, and keeps hashes of what
 * the document gave. One walk over the object yields pointers to the known members; the style and
 * area readers then turn each pointer into its value or default. Text, style and area are each
 * read inside their own Field, so a wrong type in one does not stop the others. The pointers refer
 * into the source JSON, which must stay unchanged until the reading is done.
 */
#include "timeline/text_style.h"

#include "core/json_read.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

namespace vantrel {

using nlohmann::json;

namespace {

// The result depends on the order of the calls, so hashes are comparable only when the parts are
// fed in one fixed order.
void combine(std::size_t& seed, std::size_t part) { seed ^= part + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); }

TextAlign text_align(const std::string& name) {
    if (name == "left") return TextAlign::left;
    if (name == "right") return TextAlign::right;
    return TextAlign::center;
}

// The members of an object that a reader asks for, found in one walk over the object and the
// names (both in key order) instead of a search per member; `other` sees every member not
// asked for. Each is then read as value() reads it: its own typed read, or the default.
template <std::size_t N, typename Other>
std::array<const json*, N> find_members(const json& object, const std::array<std::string_view, N>& names,
                                        const Other& other) {
    std::array<const json*, N> found{};
    std::size_t k = 0;
    // k only moves forward, which works because both sequences are sorted. With "align", "bold"
    // and "zoom" against the text names, k stops at 3, then at 5, then runs to 17 and "zoom" goes
    // to `other`.
    for (const auto& [key, value] : object.get_ref<const json::object_t&>()) {
        while (k < N && names[k] < key) ++k;
        if (k < N && names[k] == key) {
            found[k] = &value;
        } else {
            other(key, value);
        }
    }
    return found;
}

template <typename T>
T read(const json* member, T fallback) {
    // Only an absent member takes the fallback; one that is present but null or of the wrong type
    // raises the library's type error.
    return member ? member->get<T>() : fallback;
}

double read_number(const json* member, TextNumberIndex k) {
    // A "lineHeight" of 0.05 becomes 0.1 and a "strokeWidth" of 5 becomes 2.
    return clamp_text_number(k, read(member, kTextNumbers[k].fallback));
}

constexpr std::array<std::string_view, 17> kTextMembers = {
    "_safeHeight", "_safeWidth", "_wrapWidth", "align", "background", "bold", "color", "fontFamily", "fontSize",
    "italic", "letterSpacing", "lineHeight", "shadow", "strokeColor", "strokeWidth", "text", "underline"};
// Each enumerator is the position of its name in the array above. The assertion checks only that
// the names are sorted, so a new name needs its enumerator at the same place.
enum TextMember {
    kSafeHeight, kSafeWidth, kWrapWidth, kAlign, kBackground, kBold, kColor, kFontFamily, kFontSize,
    kItalic, kLetterSpacing, kLineHeight, kShadow, kStrokeColor, kStrokeWidth, kText, kUnderline};
static_assert(std::is_sorted(kTextMembers.begin(), kTextMembers.end()));

constexpr std::array<std::string_view, 5> kBackgroundMembers = {"color", "enabled", "opacity", "padding", "radius"};
enum BackgroundMember { kBackgroundColor, kBackgroundEnabled, kBackgroundOpacity, kBackgroundPadding, kBackgroundRadius };
static_assert(std::is_sorted(kBackgroundMembers.begin(), kBackgroundMembers.end()));

constexpr std::array<std::string_view, 5> kShadowMembers = {"blur", "color", "dx", "dy", "enabled"};
enum ShadowMember { kShadowBlur, kShadowColor, kShadowDx, kShadowDy, kShadowEnabled };
static_assert(std::is_sorted(kShadowMembers.begin(), kShadowMembers.end()));

using Found = std::array<const json*, kTextMembers.size()>;

// The members of a "background" or "shadow" object; what is no object raises the library's
// error of value() with it.
template <std::size_t N>
std::array<const json*, N> sub_members(const json* member, const std::array<std::string_view, N>& names) {
    if (!member) return {};
    // The call is made only for the error it raises; find_members would raise a different one. A
    // null member ends up here as well.
    if (!member->is_object()) (void)member->value("enabled", false);
    return find_members(*member, names, [](const std::string&, const json&) {});
}

// The members after "text", in the renderer's reading order.
TextStyle read_style(const Found& c) {
    // The fresh TextStyle supplies most defaults, its fields serving as their own fallbacks. The
    // order of the reads decides which error is raised when several members have a wrong type.
    TextStyle s;
    s.font_size = read_number(c[kFontSize], kTextFontSize);
    s.family = read(c[kFontFamily], s.family);
    s.bold = read(c[kBold], s.bold);
    s.italic = read(c[kItalic], s.italic);
    s.color = read(c[kColor], s.color);
    s.line_height = read_number(c[kLineHeight], kTextLineHeight);
    s.letter_spacing = read_number(c[kLetterSpacing], kTextLetterSpacing);
    s.underline = read(c[kUnderline], s.underline);
    s.stroke_width = read_number(c[kStrokeWidth], kTextStrokeWidth);
    s.stroke_color = read(c[kStrokeColor], s.stroke_color);
    s.align = text_align(read(c[kAlign], std::string("center")));
    const auto bg = sub_members(c[kBackground], kBackgroundMembers);
    // A background that is not enabled still has its other members read, so a wrong type there
    // fails the whole style.
    s.background = read(bg[kBackgroundEnabled], s.background);
    s.background_padding = read_number(bg[kBackgroundPadding], kTextBackgroundPadding);
    s.background_color = read(bg[kBackgroundColor], s.background_color);
    s.background_opacity = read_number(bg[kBackgroundOpacity], kTextBackgroundOpacity);
    s.background_radius = read_number(bg[kBackgroundRadius], kTextBackgroundRadius);
    const auto sh = sub_members(c[kShadow], kShadowMembers);
    s.shadow = read(sh[kShadowEnabled], s.shadow);
    s.shadow_blur = read_number(sh[kShadowBlur], kTextShadowBlur);
    s.shadow_dx = read_number(sh[kShadowDx], kTextShadowDx);
    s.shadow_dy = read_number(sh[kShadowDy], kTextShadowDy);
    s.shadow_color = read(sh[kShadowColor], s.shadow_color);
    return s;
}

TextArea read_area(const Found& c) {
    std::optional<double> wrap;
    if (c[kWrapWidth]) wrap = c[kWrapWidth]->get<double>();
    const double safe_width = read(c[kSafeWidth], kTextNumbers[kTextSafeWidth].fallback);
    const double safe_height = read(c[kSafeHeight], kTextNumbers[kTextSafeHeight].fallback);
    return TextArea::of(wrap, safe_width, safe_height);
}

GivenNumber given_number(const json* member) {
    if (!member) return {};
    switch (member->type()) {
        case json::value_t::boolean: return {GivenNumber::boolean, member->get<bool>() ? 1u : 0u, 0};
        case json::value_t::number_integer:
            // The cast keeps the bit pattern, and the kind keeps -1 apart from the unsigned number
            // with the same bits.
            return {GivenNumber::integer, static_cast<std::uint64_t>(member->get<std::int64_t>()), 0};
        case json::value_t::number_unsigned: return {GivenNumber::unsigned_integer, member->get<std::uint64_t>(), 0};
        case json::value_t::number_float: return GivenNumber::of(member->get<double>());
        default: return {};  // not drawn: it fails before a raster is kept
    }
}

}  // namespace

std::size_t GivenNumber::hash() const {
    std::size_t seed = kind;
    // Hashes the same field that equality compares for this kind, so equal values have equal
    // hashes.
    combine(seed, kind == floating ? std::hash<double>{}(value) : std::hash<std::uint64_t>{}(bits));
    return seed;
}

TextArea TextArea::of(std::optional<double> wrap_width, double safe_width, double safe_height) {
    TextArea area;
    // A given width of 0 becomes 0.04, while an absent one stays absent instead of being clamped.
    if (wrap_width) area.wrap_width = clamp_text_number(kTextWrapWidth, *wrap_width);
    area.safe_width = clamp_text_number(kTextSafeWidth, safe_width);
    area.safe_height = clamp_text_number(kTextSafeHeight, safe_height);
    return area;
}

TextParams TextParams::of_clip(const json& clip) {
    if (!clip.is_object() || !clip.contains("text")) {
        TextParams p;
        p.present = Field<bool>::of([&] { return clip.at("text").is_null(); });  // the library's error
        return p;
    }
    // Relies on the check above: reading a missing key from a const object with [] is undefined.
    return from_json(clip["text"]);
}

TextParams TextParams::from_json(const json& text) {
    TextParams p;
    // What setting or reading a member of something other than an object raises.
    if (!text.is_object()) {
        if (!text.is_null()) {
            // Writing a member turns a null into an object but raises an error for a string,
            // number or array, so null is left out. The attempt runs on a copy because [] on a
            // mutable value may insert the key.
            p.editable = Field<bool>::of([&] {
                json copy = text;
                return copy["text"].is_null();
            });
        }
        p.readable = Field<bool>::of([&] { return text.value("text", std::string()).empty(); });
    }
    // A null object that a caption or a replacement text fills in reads as an empty one. Every
    // member but the text and the area goes into the hash that tells objects apart.
    const json& members = text.is_object() ? text : doc::empty_object();
    const Found found = find_members(members, kTextMembers, [&](const std::string& key, const json& value) {
        combine(p.others_hash, std::hash<std::string>{}(key));
        combine(p.others_hash, std::hash<json>{}(value));
    });
    // find_members hands only unknown names to the callback, so the known style members are added
    // here. Names go in along with values, so the same colour under "color" and under
    // "strokeColor" feeds the hash differently.
    for (const TextMember k : {kAlign, kBackground, kBold, kColor, kFontFamily, kFontSize, kItalic, kLetterSpacing,
                               kLineHeight, kShadow, kStrokeColor, kStrokeWidth, kUnderline}) {
        if (found[k]) {
            combine(p.others_hash, std::hash<std::string_view>{}(kTextMembers[k]));
            combine(p.others_hash, std::hash<json>{}(*found[k]));
        }
    }
    p.text = Field<std::string>::of([&] {
        std::string value = read(found[kText], std::string());
        // Reached only when the read succeeds; a "text" of the wrong type leaves the hash at 0.
        p.text_hash = std::hash<std::string>{}(value);
        return value;
    });
    p.style = Field<TextStyle>::of([&] { return read_style(found); });
    p.area = Field<TextArea>::of([&] { return read_area(found); });
    // An absent "text" and an empty one hash alike, and this flag tells them apart.
    p.has_text = found[kText] != nullptr;
    p.given_area[0] = given_number(found[kWrapWidth]);
    p.given_area[1] = given_number(found[kSafeWidth]);
    p.given_area[2] = given_number(found[kSafeHeight]);
    return p;
}

}  // namespace vantrel
