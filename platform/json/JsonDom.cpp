#include "JsonDom.h"

#include <string>

namespace {

// Whether the digits of an integer (sign apart) name a value a 64-bit integer cannot hold:
// below -2^63 or above 2^64 - 1, the two ranges simdjson keeps as integers.
bool beyond64Bits(std::string_view digits, bool negative)
{
    const std::string_view largest = negative ? "9223372036854775808" : "18446744073709551615";
    return digits.size() > largest.size() || (digits.size() == largest.size() && digits > largest);
}

// The text with every integer too wide for 64 bits written as a real number (an exponent
// appended), so that it reads as the nearest double, as JSON readers without big integers do.
// Only made for a text simdjson refused over a number; every other byte stays as it was.
std::string widenBigIntegers(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 16);
    bool inString = false;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (inString) {
            inString = c != '"';
            const size_t step = c == '\\' && i + 1 < text.size() ? 2 : 1;
            out.append(text, i, step);
            i += step;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            inString = c == '"';
            out += c;
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            ++end;
        }
        const bool negative = c == '-';
        const bool integer = end == text.size() || (text[end] != '.' && text[end] != 'e' && text[end] != 'E');
        out.append(text, i, end - i);
        if (integer && beyond64Bits(text.substr(i + negative, end - i - negative), negative)) {
            out += "e0";
        }
        i = end;
    }
    return out;
}

} // namespace

simdjson::error_code JsonDom::parse(simdjson::dom::parser& parser, std::string_view text,
                                    simdjson::dom::element* out)
{
    // A parser allocates for the largest text it has seen; a new one starts with simdjson's
    // default depth, which is far above ours.
    if (parser.max_depth() != kMaxDepth || parser.capacity() < text.size()) {
        const size_t capacity = text.size() > parser.capacity() ? text.size() : parser.capacity();
        if (const simdjson::error_code error = parser.allocate(capacity, kMaxDepth)) {
            return error;
        }
    }
    const simdjson::error_code error = parser.parse(text.data(), text.size()).get(*out);
    if (error != simdjson::NUMBER_ERROR) {
        return error;
    }
    // The parsed document keeps no pointer into the text, so the widened copy may go.
    const std::string widened = widenBigIntegers(text);
    if (const simdjson::error_code grown = parser.allocate(widened.size(), kMaxDepth)) {
        return grown;
    }
    return parser.parse(widened.data(), widened.size()).get(*out);
}

simdjson::error_code JsonDom::parseSmall(std::string_view text, simdjson::dom::element* out)
{
    thread_local simdjson::dom::parser parser;
    return parse(parser, text, out);
}
