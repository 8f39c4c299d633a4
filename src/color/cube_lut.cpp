#include "color/cube_lut.h"

#include "color/lut_interp.h"
#include "platform/errors.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {

std::array<double, 3> CubeLut::sample(const std::array<double, 3>& rgb) const {
    return detail::lut_interpolate(*this, detail::lut_axis(rgb[0], domain_min[0], domain_max[0], size),
                                   detail::lut_axis(rgb[1], domain_min[1], domain_max[1], size),
                                   detail::lut_axis(rgb[2], domain_min[2], domain_max[2], size));
}

namespace {

constexpr std::size_t kMaxCachedLuts = 64;

struct LutCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const CubeLut>> tables;
};

LutCache& lut_cache() {
    static LutCache cache;
    return cache;
}

bool is_separator(char c) { return c == ' ' || c == '\t'; }

// Splits a line into tokens separated by spaces or tabs.
class Tokens {
public:
    explicit Tokens(std::string_view line) : rest_(line) {}
    // Next token, or an empty view at the end of the line.
    std::string_view next() {
        std::size_t start = 0;
        while (start < rest_.size() && is_separator(rest_[start])) ++start;
        std::size_t end = start;
        while (end < rest_.size() && !is_separator(rest_[end])) ++end;
        std::string_view token = rest_.substr(start, end - start);
        rest_.remove_prefix(end);
        return token;
    }

private:
    std::string_view rest_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal literal: optional sign, digits with an optional fraction (or a fraction alone),
// optional exponent. Nothing else (no "inf", "nan" or hexadecimal forms).
bool is_decimal_literal(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return i == s.size();
}

// Parses one finite decimal number; false for anything else (including overflow to infinity).
bool parse_finite(std::string_view token, double& out) {
    if (!is_decimal_literal(token)) return false;
    std::string_view digits = token;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);  // from_chars takes no '+'
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Overflow or underflow: strtod tells them apart (infinity or a tiny/zero value).
        value = std::strtod(std::string(token).c_str(), nullptr);
    } else if (ec != std::errc() || ptr != digits.data() + digits.size()) {
        return false;
    }
    if (!std::isfinite(value)) return false;
    out = value;
    return true;
}

// An integer token (optional sign, digits); values beyond the int range saturate.
bool parse_integer(std::string_view token, long long& out) {
    std::size_t i = 0;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    if (i == token.size()) return false;
    long long value = 0;
    for (; i < token.size(); ++i) {
        if (!is_digit(token[i])) return false;
        if (value < 1000000) value = value * 10 + (token[i] - '0');
    }
    out = negative ? -value : value;
    return true;
}

bool is_keyword_like(std::string_view token) {
    for (char c : token) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!letter && c != '_') return false;
    }
    return true;
}

std::string ascii_upper(std::string_view token) {
    std::string upper(token);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// Reads a file line by line (split at "\n", the newline not included), a block at a time, so a
// bad line is reported without reading what follows it.
class LineReader {
public:
    static constexpr std::size_t kLongestLine = 1 << 20;

    // False when the file cannot be opened or is not a regular file: devices and pipes such as
    // "/dev/zero" or "/dev/stdin" (the engine's own request stream) are never read.
    bool open(const std::string& path) {
        if (path.find('\0') != std::string::npos) return false;
        do {
            fd_.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        } while (fd_.fd < 0 && errno == EINTR);
        if (fd_.fd < 0) return false;
        struct stat info {};
        return ::fstat(fd_.fd, &info) == 0 && S_ISREG(info.st_mode);
    }

    // The next line, or false at the end of the file. `failed` is set on a read error.
    bool next(std::string_view& line, bool& failed) {
        while (true) {
            const std::size_t newline = buffer_.find('\n', scan_);
            if (newline != std::string::npos) {
                line = std::string_view(buffer_).substr(start_, newline - start_);
                start_ = scan_ = newline + 1;
                return true;
            }
            if (at_end_) {
                if (start_ == buffer_.size()) return false;
                line = std::string_view(buffer_).substr(start_);
                start_ = scan_ = buffer_.size();
                return true;
            }
            buffer_.erase(0, start_);  // keep only the unfinished line
            scan_ = buffer_.size();
            start_ = 0;
            if (buffer_.size() > kLongestLine) {
                // No LUT line is this long: hand it over as it is, to fail as a bad line.
                line = std::string_view(buffer_);
                start_ = scan_ = buffer_.size();
                return true;
            }
            char block[65536];
            const ssize_t got = ::read(fd_.fd, block, sizeof block);  // what is available, up to a block
            if (got < 0) {
                if (errno == EINTR) continue;
                failed = true;
                return false;
            }
            if (got == 0) at_end_ = true;
            buffer_.append(block, static_cast<std::size_t>(got));
        }
    }

private:
    struct Descriptor {
        int fd = -1;
        ~Descriptor() {
            if (fd >= 0) ::close(fd);
        }
    } fd_;
    std::string buffer_;
    std::size_t start_ = 0;  // first byte of the next line
    std::size_t scan_ = 0;   // bytes before this hold no newline after start_
    bool at_end_ = false;
};

void read_domain(Tokens& tokens, const std::string& keyword, std::array<double, 3>& domain) {
    std::array<double, 3> values{};
    for (double& v : values) {
        if (!parse_finite(tokens.next(), v)) throw EngineError(keyword + " needs three numbers");
    }
    domain = values;
}

std::shared_ptr<const CubeLut> parse_cube(const std::string& path) {
    LineReader reader;
    if (!reader.open(path)) throw EngineError("LUT file could not be opened: " + path);

    auto lut = std::make_shared<CubeLut>();
    std::string_view line;
    bool read_failed = false;
    while (reader.next(line, read_failed)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        Tokens tokens(line);
        const std::string_view first = tokens.next();
        if (first.empty() || first.front() == '#') continue;

        if (is_keyword_like(first)) {
            const std::string keyword = ascii_upper(first);
            if (keyword == "DOMAIN_MIN") {
                read_domain(tokens, keyword, lut->domain_min);
            } else if (keyword == "DOMAIN_MAX") {
                read_domain(tokens, keyword, lut->domain_max);
            }
            // TITLE and unknown keywords: the rest of the line is skipped.
            continue;
        }
        const std::string keyword = ascii_upper(first);
        if (keyword == "LUT_3D_SIZE") {
            long long size = 0;
            if (!parse_integer(tokens.next(), size) || size < 2 || size > 64) {
                throw EngineError("LUT_3D_SIZE must be 2 to 64");
            }
            lut->size = static_cast<std::int32_t>(size);
            continue;
        }
        if (keyword == "LUT_1D_SIZE") throw EngineError("1D LUTs are not supported; use a 3D .cube");

        // A data line: exactly three finite numbers that fit a 32-bit float.
        Tokens numbers(line);
        float rgb[3];
        for (float& v : rgb) {
            double value = 0.0;
            // Values that would overflow a 32-bit float are rejected rather than stored as infinity.
            if (!parse_finite(numbers.next(), value) || !std::isfinite(static_cast<float>(value))) {
                throw EngineError("each LUT line needs three numbers");
            }
            v = static_cast<float>(value);
        }
        if (!numbers.next().empty()) throw EngineError("each LUT line needs three numbers");
        lut->values.insert(lut->values.end(), rgb, rgb + 3);
    }

    if (read_failed) throw EngineError("LUT file could not be opened: " + path);
    if (lut->size == 0) throw EngineError("missing LUT_3D_SIZE");
    const std::size_t n = static_cast<std::size_t>(lut->size);
    if (lut->values.size() != 3 * n * n * n) throw EngineError("LUT entry count does not match LUT_3D_SIZE");
    for (int c = 0; c < 3; ++c) {
        if (!(lut->domain_max[c] > lut->domain_min[c])) throw EngineError("DOMAIN_MAX must be above DOMAIN_MIN");
    }
    lut->values.shrink_to_fit();
    return lut;
}

}  // namespace

std::shared_ptr<const CubeLut> load_cube(const std::string& path) {
    LutCache& cache = lut_cache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto it = cache.tables.find(path);
        if (it != cache.tables.end()) return it->second;
    }
    // Read without holding the lock; a concurrent load of the same path parses its own copy.
    std::shared_ptr<const CubeLut> lut = parse_cube(path);
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (cache.tables.size() > kMaxCachedLuts) cache.tables.clear();
        cache.tables.insert_or_assign(path, lut);
    }
    return lut;
}

}  // namespace vantrel
