/*
 * Cuts UTF-16 text into line spans, first at line feeds and then at spaces where a wrap width is
 * set. Spans index the whole text, and the caller's measuring function alone decides what fits.
 */
#include "text/text_layout.h"

namespace vantrel {

bool is_blank(std::u16string_view units) {
    for (char16_t u : units) {
        if (u != u' ' && u != u'\t' && u != u'\r') return false;
    }
    return true;
}

namespace {

void wrap_paragraph(std::u16string_view text, std::int32_t begin, std::int32_t end, double wrap_width,
                    const MeasureText& measure, std::size_t max_lines, std::vector<LineSpan>& lines) {
    const auto word_end = [&](std::int32_t i) {
        while (i < end && text[i] != u' ') ++i;
        return i;
    };
    const auto skip_spaces = [&](std::int32_t i) {
        while (i < end && text[i] == u' ') ++i;
        return i;
    };
    std::int32_t i = skip_spaces(begin);
    // Each round starts on a non-space and takes at least one word, so the loop moves on even when
    // nothing fits.
    while (i < end && lines.size() <= max_lines) {
        const std::int32_t start = i;
        std::int32_t line_end = word_end(start);
        std::int32_t next = skip_spaces(line_end);
        while (next < end) {
            const std::int32_t candidate = word_end(next);
            // At 10 pixels a unit and a width of 50, "aa bb cc" gives the spans {0, 5} and {6, 2}.
            if (measure(start, candidate - start) > wrap_width) break;
            line_end = candidate;
            next = skip_spaces(candidate);
        }
        lines.push_back({start, line_end - start});
        i = next;
    }
}

}  // namespace

std::vector<LineSpan> break_lines(std::u16string_view text, std::optional<double> wrap_width,
                                  const MeasureText& measure, std::size_t max_lines) {
    std::vector<LineSpan> lines;
    std::int32_t begin = 0;
    const auto size = static_cast<std::int32_t>(text.size());
    // The count may reach max_lines + 1, which lets the caller tell too many lines from exactly
    // the limit.
    while (lines.size() <= max_lines) {
        std::int32_t end = begin;
        while (end < size && text[end] != u'\n') ++end;
        const std::u16string_view paragraph = text.substr(begin, end - begin);
        if (!wrap_width || is_blank(paragraph)) {
            lines.push_back({begin, end - begin});
        } else {
            wrap_paragraph(text, begin, end, *wrap_width, measure, max_lines, lines);
        }
        if (end >= size) break;
        begin = end + 1;
    }
    return lines;
}

}  // namespace vantrel
