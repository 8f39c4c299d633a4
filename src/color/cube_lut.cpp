#include "color/cube_lut.h"

#include "color/lut_interp.h"
#include "core/errors.h"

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
    std::array<double, 3> in = rgb;
    if (size_1d > 0) {
        for (int c = 0; c < 3; ++c) in[c] = detail::lut_curve(*this, c, in[c]);
        if (size == 0) return in;
    }
    return detail::lut_interpolate(*this, detail::lut_axis(in[0], domain_min[0], domain_max[0], size),
                                   detail::lut_axis(in[1], domain_min[1], domain_max[1], size),
                                   detail::lut_axis(in[2], domain_min[2], domain_max[2], size));
}

namespace {

constexpr std::size_t kMaxCachedLuts = 64;
// Large cubes (a 256-point one holds 192 MiB) empty the cache before it passes this.
constexpr std::size_t kMaxCachedBytes = std::size_t{1} << 30;

struct LutCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const CubeLut>> tables;
    std::size_t bytes = 0;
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

// "LUT_1D_INPUT_RANGE low high" (and the 3D form): one input range for all three channels.
void read_input_range(Tokens& tokens, const std::string& keyword, std::array<double, 3>& low,
                      std::array<double, 3>& high) {
    double a = 0.0;
    double b = 0.0;
    if (!parse_finite(tokens.next(), a) || !parse_finite(tokens.next(), b)) {
        throw EngineError(keyword + " needs two numbers");
    }
    if (!(b > a)) throw EngineError(keyword + " maximum must be above its minimum");
    low = {a, a, a};
    high = {b, b, b};
}

std::int32_t read_size(Tokens& tokens, long long largest, const char* message) {
    long long size = 0;
    if (!parse_integer(tokens.next(), size) || size < 2 || size > largest) throw EngineError(message);
    return static_cast<std::int32_t>(size);
}

std::size_t float_count(std::int32_t size_1d, std::int32_t size_3d) {
    const std::size_t n = static_cast<std::size_t>(size_3d);
    return 3 * (static_cast<std::size_t>(size_1d) + n * n * n);
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::shared_ptr<const CubeLut> parse_cube(const std::string& path) {
    LineReader reader;
    if (!reader.open(path)) throw EngineError("LUT file could not be opened: " + path);

    auto lut = std::make_shared<CubeLut>();
    // Every data line in file order: the 1D entries come first, then the 3D grid.
    std::vector<float> values;
    // DOMAIN_MIN / DOMAIN_MAX and LUT_3D_INPUT_RANGE set the 3D table's domain, a later line
    // replacing an earlier one. The 1D table takes LUT_1D_INPUT_RANGE, and in a file without a 3D
    // table also DOMAIN_MIN / DOMAIN_MAX (whichever comes last).
    std::array<double, 3> min_3d{0, 0, 0}, max_3d{1, 1, 1};
    std::array<double, 3> min_1d{0, 0, 0}, max_1d{1, 1, 1};
    std::array<double, 3> range_min_1d{0, 0, 0}, range_max_1d{1, 1, 1};
    std::string_view line;
    bool read_failed = false;
    bool first_line = true;
    while (reader.next(line, read_failed)) {
        if (first_line && line.substr(0, kByteOrderMark.size()) == kByteOrderMark) line.remove_prefix(kByteOrderMark.size());
        first_line = false;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A comment may follow anything on a line.
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);

        Tokens tokens(line);
        const std::string_view first = tokens.next();
        if (first.empty()) continue;

        if (is_keyword_like(first)) {
            const std::string keyword = ascii_upper(first);
            if (keyword == "DOMAIN_MIN") {
                read_domain(tokens, keyword, min_3d);
                min_1d = min_3d;
            } else if (keyword == "DOMAIN_MAX") {
                read_domain(tokens, keyword, max_3d);
                max_1d = max_3d;
            }
            // TITLE and unknown keywords: the rest of the line is skipped.
            continue;
        }
        const std::string keyword = ascii_upper(first);
        if (keyword == "LUT_3D_SIZE") {
            lut->size = read_size(tokens, kMaxCube3dSize, "LUT_3D_SIZE must be 2 to 256");
            values.reserve(float_count(lut->size_1d, lut->size));
            continue;
        }
        if (keyword == "LUT_1D_SIZE") {
            lut->size_1d = read_size(tokens, kMaxCube1dSize, "LUT_1D_SIZE must be 2 to 65536");
            values.reserve(float_count(lut->size_1d, lut->size));
            continue;
        }
        if (keyword == "LUT_3D_INPUT_RANGE") {
            read_input_range(tokens, keyword, min_3d, max_3d);
            continue;
        }
        if (keyword == "LUT_1D_INPUT_RANGE") {
            read_input_range(tokens, keyword, range_min_1d, range_max_1d);
            min_1d = range_min_1d;
            max_1d = range_max_1d;
            continue;
        }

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
        values.insert(values.end(), rgb, rgb + 3);
    }

    if (read_failed) throw EngineError("LUT file could not be opened: " + path);
    if (lut->size == 0 && lut->size_1d == 0) throw EngineError("missing LUT_3D_SIZE");
    if (values.size() != float_count(lut->size_1d, lut->size)) {
        throw EngineError(lut->size_1d == 0 ? "LUT entry count does not match LUT_3D_SIZE"
                          : lut->size == 0  ? "LUT entry count does not match LUT_1D_SIZE"
                                            : "LUT entry count does not match LUT_1D_SIZE and LUT_3D_SIZE");
    }
    if (lut->size > 0) {
        lut->domain_min = min_3d;
        lut->domain_max = max_3d;
        lut->domain_1d_min = range_min_1d;
        lut->domain_1d_max = range_max_1d;
    } else {
        lut->domain_1d_min = min_1d;
        lut->domain_1d_max = max_1d;
    }
    const auto& low = lut->size > 0 ? lut->domain_min : lut->domain_1d_min;
    const auto& high = lut->size > 0 ? lut->domain_max : lut->domain_1d_max;
    for (int c = 0; c < 3; ++c) {
        if (!(high[c] > low[c])) throw EngineError("DOMAIN_MAX must be above DOMAIN_MIN");
    }
    const auto split = values.begin() + 3 * static_cast<std::ptrdiff_t>(lut->size_1d);
    lut->values_1d.assign(values.begin(), split);
    values.erase(values.begin(), split);
    values.shrink_to_fit();
    lut->values = std::move(values);
    return lut;
}

std::size_t table_bytes(const CubeLut& lut) { return (lut.values.size() + lut.values_1d.size()) * sizeof(float); }

}  // namespace

std::shared_ptr<const CubeLut> load_cube(const std::string& path) {
    LutCache& cache = lut_cache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto it = cache.tables.find(path);
        if (it != cache.tables.end()) return it->second;
    }
    // Read without holding the lock; a concurrent load of the same path parses its own copy.
    std::shared_ptr<const CubeLut> lut;
    try {
        lut = parse_cube(path);
    } catch (const std::bad_alloc&) {
        throw EngineError("LUT file is too large for the memory available: " + path);
    }
    const std::size_t bytes = table_bytes(*lut);
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (cache.tables.size() > kMaxCachedLuts || cache.bytes + bytes > kMaxCachedBytes) {
            cache.tables.clear();
            cache.bytes = 0;
        }
        auto [it, inserted] = cache.tables.try_emplace(path, lut);
        if (!inserted) {
            cache.bytes -= table_bytes(*it->second);
            it->second = lut;
        }
        cache.bytes += bytes;
    }
    return lut;
}

}  // namespace vantrel
