#include "runner/variant.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "geometry/format.h"

namespace {

// A whole decimal number (strtod syntax, no leading space, nothing after it).
bool read_number(const std::string& text, double& out) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0' && errno != ERANGE;
}

bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

}  // namespace

long long HandoverFree::resolve(long long n) const {
    if (!fraction_of_n) return count;
    const long long k = std::llround(fraction * static_cast<double>(n));
    return k < 1 ? 1 : k;
}

std::string RunVariant::label(long long n) const {
    std::string text;
    if (scale != 1.0) text = "scale=" + scale_text + " (" + format_double_exact(scale) + ")";
    if (!handover_free.is_default()) {
        if (!text.empty()) text += "; ";
        text += "handover_free=" + handover_free.text;
        if (n >= 0) text += " (" + std::to_string(handover_free.resolve(n)) + " servers)";
    }
    return text;
}

bool parse_scale(const std::string& text, double& out, std::string* error) {
    const std::string why = "scale must be a finite positive number or B^E (e.g. 2^0.25), got " +
                            quote_for_message(text);
    const std::size_t caret = text.find('^');
    double value = 0.0;
    if (caret == std::string::npos) {
        if (!read_number(text, value)) return fail(error, why);
    } else {
        double base = 0.0, exponent = 0.0;
        if (!read_number(text.substr(0, caret), base) || !read_number(text.substr(caret + 1), exponent))
            return fail(error, why);
        value = std::pow(base, exponent);
    }
    if (!(value > 0.0) || !std::isfinite(value)) return fail(error, why);
    out = value;
    return true;
}

bool parse_handover_free(const std::string& text, HandoverFree& out, std::string* error) {
    const std::string why = "handover_free must be a count of at least 1 (e.g. 50), a fraction of n in (0, 1] "
                            "(e.g. 0.01) or a percentage in (0, 100] (e.g. 1%), got " +
                            quote_for_message(text);
    if (text.empty()) return fail(error, why);
    HandoverFree h;
    h.text = text;
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        if (text.size() > 15) return fail(error, why);
        h.count = std::stoll(text);
        if (h.count < 1) return fail(error, why);
        out = h;
        return true;
    }
    const bool percent = text.back() == '%';
    double value = 0.0;
    if (!read_number(percent ? text.substr(0, text.size() - 1) : text, value) || !std::isfinite(value))
        return fail(error, why);
    if (percent) value /= 100.0;
    if (!(value > 0.0) || value > 1.0) return fail(error, why);
    h.fraction_of_n = true;
    h.fraction = value;
    out = h;
    return true;
}

void scale_points(std::vector<Point_np>& points, double factor) {
    if (factor == 1.0) return;
    for (Point_np& p : points) {
        std::vector<double> c(p.coords.begin(), p.coords.end());
        for (double& v : c) v *= factor;
        p = Point_np(std::move(c));
    }
}
