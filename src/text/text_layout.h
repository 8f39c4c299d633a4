#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace vantrel {

// Units [start, start + length) of the whole text (UTF-16) that form one line.
struct LineSpan {
    std::int32_t start = 0;
    std::int32_t length = 0;

    friend bool operator==(const LineSpan&, const LineSpan&) = default;
};

// True when every unit is a space, a tab or a carriage return (also for no units).
bool is_blank(std::u16string_view units);

// Width in pixels of the units [start, start + length) laid out as one line.
using MeasureText = std::function<double(std::int32_t start, std::int32_t length)>;

// Splits the text at line feeds into paragraphs (a trailing line feed gives a final
// empty paragraph) and breaks each into lines. Without `wrap_width`, and for a blank
// paragraph, the paragraph is one line. Otherwise lines are filled greedily with words
// separated by spaces (U+0020): a line keeps adding the next word while the text from
// its first word to the end of that word measures at most `wrap_width`; its first word
// is always taken, so a long word stands alone unbroken; trailing spaces are left out.
// Stops early once more than `max_lines` lines are found.
std::vector<LineSpan> break_lines(std::u16string_view text, std::optional<double> wrap_width,
                                  const MeasureText& measure, std::size_t max_lines);

}  // namespace vantrel
