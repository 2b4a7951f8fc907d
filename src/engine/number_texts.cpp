#include "engine/number_texts.hpp"

#include <algorithm>

namespace engine {

namespace {

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits of a whole-number part as numbers write them: one "0", or digits that do not start
// with "0". More digits after a leading "0" make a code.
bool whole_number(std::string_view digits) {
    return !digits.empty() && all_digits(digits) && (digits.size() == 1 || digits[0] != '0');
}

// The parts of `text` between the separators `mark`.
std::vector<std::string_view> parts(std::string_view text, char mark) {
    std::vector<std::string_view> result;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(mark, start);
        result.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return result;
        start = end + 1;
    }
}

// Whether `text` is digits grouped by `mark` as thousands are: a first group of one to three
// digits that does not start with "0", then groups of exactly three, at least one of them.
bool thousands_groups(std::string_view text, char mark) {
    const auto groups = parts(text, mark);
    if (groups.size() < 2 || groups[0].empty() || groups[0].size() > 3 || groups[0][0] == '0' ||
        !all_digits(groups[0]))
        return false;
    return std::all_of(groups.begin() + 1, groups.end(),
                       [](std::string_view group) { return group.size() == 3 && all_digits(group); });
}

// Whether `text` is an exponent's digits after its "e": an optional sign, then digits.
bool exponent_digits(std::string_view text) {
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    return !text.empty() && all_digits(text);
}

// The readings of a number written without commas ("1234", "12.5", "1.234.567").
unsigned without_commas(std::string_view digits, bool exponent) {
    const std::size_t points = static_cast<std::size_t>(std::count(digits.begin(), digits.end(), '.'));
    if (points == 0) return whole_number(digits) ? kEveryReading : 0;
    if (points > 1) return !exponent && thousands_groups(digits, '.') ? kDecimalPoints : 0;
    const std::string_view whole = digits.substr(0, digits.find('.'));
    const std::string_view fraction = digits.substr(digits.find('.') + 1);
    if ((whole.empty() && fraction.empty()) || !all_digits(fraction)) return 0;
    if (!whole.empty() && !whole_number(whole)) return 0;
    unsigned readings = kPlainNumber | kThousandsComma;
    // "1.234" is also 1234 with points grouping thousands.
    if (!exponent && thousands_groups(digits, '.')) readings |= kDecimalPoints;
    return readings;
}

// The readings of a number written with commas ("17,865", "1,234.5", "1,5", "1.234,5").
unsigned with_commas(std::string_view digits) {
    unsigned readings = 0;
    const std::size_t point = digits.find('.');
    const std::size_t comma = digits.find(',');
    // Commas grouping thousands, then a decimal point and its digits, if any.
    if (point == std::string_view::npos || point > comma) {
        const std::string_view whole = digits.substr(0, point);
        const bool fraction = point == std::string_view::npos ||
                              (point + 1 < digits.size() && all_digits(digits.substr(point + 1)));
        if (fraction && thousands_groups(whole, ',')) readings |= kThousandsComma;
    }
    // One decimal comma, after a whole-number part written plainly or with points grouping thousands.
    if (digits.rfind(',') == comma && comma + 1 < digits.size() && all_digits(digits.substr(comma + 1))) {
        const std::string_view whole = digits.substr(0, comma);
        if (whole_number(whole)) readings |= kDecimalComma | kDecimalPoints;
        if (thousands_groups(whole, '.')) readings |= kDecimalPoints;
    }
    return readings;
}

}  // namespace

TextForm read_text(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const std::size_t start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos) return {TextForm::gap};
    text = text.substr(start, text.find_last_not_of(blanks) - start + 1);
    if (text == "?") return {TextForm::marker};
    if (text[0] == '-') text.remove_prefix(1);
    const std::size_t end = text.find_first_not_of("0123456789.,");
    const std::string_view digits = text.substr(0, end);
    const bool exponent = end != std::string_view::npos;
    if (exponent && ((text[end] != 'e' && text[end] != 'E') || !exponent_digits(text.substr(end + 1))))
        return {TextForm::other};
    const bool commas = digits.find(',') != std::string_view::npos;
    if (commas && exponent) return {TextForm::other};
    const unsigned readings = commas ? with_commas(digits) : without_commas(digits, exponent);
    if (readings == 0) return {TextForm::other};
    return {TextForm::number, readings};
}

void NumberTexts::add_text(std::string_view text) {
    const TextForm form = read_text(text);
    switch (form.kind) {
        case TextForm::number:
            add_readings(form.readings);
            break;
        case TextForm::marker:
            if (std::find(markers_.begin(), markers_.end(), text) == markers_.end())
                markers_.emplace_back(text);
            break;
        case TextForm::gap:
            break;
        case TextForm::other:
            other_ = true;
            break;
    }
}

NumberWriting NumberTexts::writing() const {
    if (other_ || !number_ || readings_ == 0) return NumberWriting::none;
    if (readings_ & kPlainNumber) return NumberWriting::plain;
    const bool thousands = readings_ & kThousandsComma;
    const bool decimal = readings_ & kDecimalComma;
    if (thousands && decimal) return NumberWriting::comma_either;
    // Points that may group thousands beside commas that may too ("1.234" and "1,234"): no one reading.
    if (thousands) return readings_ & kDecimalPoints ? NumberWriting::none : NumberWriting::thousands;
    return decimal ? NumberWriting::decimal_comma : NumberWriting::decimal_points;
}

template <typename Offset>
void add_arrow_texts(NumberTexts& texts, const char* data, const Offset* offsets,
                     const std::uint8_t* validity, std::size_t first, std::size_t count) {
    for (std::size_t i = first; i < first + count && !texts.settled(); ++i) {
        if (validity && !((validity[i / 8] >> (i % 8)) & 1)) continue;
        const auto begin = static_cast<std::size_t>(offsets[i]);
        texts.add_text({data + begin, static_cast<std::size_t>(offsets[i + 1]) - begin});
    }
}

template void add_arrow_texts<std::int32_t>(NumberTexts&, const char*, const std::int32_t*,
                                            const std::uint8_t*, std::size_t, std::size_t);
template void add_arrow_texts<std::int64_t>(NumberTexts&, const char*, const std::int64_t*,
                                            const std::uint8_t*, std::size_t, std::size_t);

}  // namespace engine
