#include "timeline/text_style.h"

#include "core/json_read.h"

#include <functional>

namespace vantrel {

using nlohmann::json;

namespace {

constexpr const char* kAreaMembers[] = {"_wrapWidth", "_safeWidth", "_safeHeight"};

GivenNumber given_number(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return {};
    if (it->is_boolean()) return {GivenNumber::boolean, it->get<bool>() ? 1.0 : 0.0};
    // Anything else that is drawn is a number; other forms fail before a raster is kept.
    return {GivenNumber::number, it->is_number() ? it->get<double>() : 0.0};
}

TextAlign text_align(const std::string& name) {
    if (name == "left") return TextAlign::left;
    if (name == "right") return TextAlign::right;
    return TextAlign::center;
}

// The members after "text", in the renderer's reading order.
TextStyle read_style(const json& c) {
    TextStyle s;
    const auto number = [](const json& object, TextNumberIndex k) {
        return clamp_text_number(k, object.value(kTextNumbers[k].name, kTextNumbers[k].fallback));
    };
    s.font_size = number(c, kTextFontSize);
    s.family = c.value("fontFamily", s.family);
    s.bold = c.value("bold", s.bold);
    s.italic = c.value("italic", s.italic);
    s.color = c.value("color", s.color);
    s.line_height = number(c, kTextLineHeight);
    s.letter_spacing = number(c, kTextLetterSpacing);
    s.underline = c.value("underline", s.underline);
    s.stroke_width = number(c, kTextStrokeWidth);
    s.stroke_color = c.value("strokeColor", s.stroke_color);
    s.align = text_align(c.value("align", std::string("center")));
    const json& bg = doc::member(c, "background", doc::empty_object());
    s.background = bg.value("enabled", s.background);
    s.background_padding = number(bg, kTextBackgroundPadding);
    s.background_color = bg.value("color", s.background_color);
    s.background_opacity = number(bg, kTextBackgroundOpacity);
    s.background_radius = number(bg, kTextBackgroundRadius);
    const json& sh = doc::member(c, "shadow", doc::empty_object());
    s.shadow = sh.value("enabled", s.shadow);
    s.shadow_blur = number(sh, kTextShadowBlur);
    s.shadow_dx = number(sh, kTextShadowDx);
    s.shadow_dy = number(sh, kTextShadowDy);
    s.shadow_color = sh.value("color", s.shadow_color);
    return s;
}

TextArea read_area(const json& c) {
    std::optional<double> wrap;
    if (c.contains("_wrapWidth")) wrap = c.at("_wrapWidth").get<double>();
    const double safe_width = c.value("_safeWidth", kTextNumbers[kTextSafeWidth].fallback);
    const double safe_height = c.value("_safeHeight", kTextNumbers[kTextSafeHeight].fallback);
    return TextArea::of(wrap, safe_width, safe_height);
}

}  // namespace

TextArea TextArea::of(std::optional<double> wrap_width, double safe_width, double safe_height) {
    TextArea area;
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
    return from_json(clip["text"]);
}

TextParams TextParams::from_json(const json& text) {
    TextParams p;
    // What setting or reading a member of something other than an object raises.
    if (!text.is_object()) {
        if (!text.is_null()) {
            p.editable = Field<bool>::of([&] {
                json copy = text;
                return copy["text"].is_null();
            });
        }
        p.readable = Field<bool>::of([&] { return text.value("text", std::string()).empty(); });
    }
    // A null object that a caption or a replacement text fills in reads as an empty one.
    const json& members = text.is_object() ? text : doc::empty_object();
    p.text = Field<std::string>::of([&] {
        std::string value = members.value("text", std::string());
        p.text_hash = std::hash<std::string>{}(value);
        return value;
    });
    p.style = Field<TextStyle>::of([&] { return read_style(members); });
    p.area = Field<TextArea>::of([&] { return read_area(members); });

    p.has_text = members.contains("text");
    for (int k = 0; k < 3; ++k) p.given_area[k] = given_number(members, kAreaMembers[k]);
    auto others = std::make_shared<json>(json::object());
    for (const auto& [key, value] : members.items()) {
        if (key == "text" || key == kAreaMembers[0] || key == kAreaMembers[1] || key == kAreaMembers[2]) continue;
        (*others)[key] = doc::copy(value);
    }
    p.others_hash = std::hash<json>{}(*others);
    p.others = std::move(others);
    return p;
}

}  // namespace vantrel
