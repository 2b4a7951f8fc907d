#include "engine/number_texts.hpp"

#include <algorithm>
#include <cstring>

namespace engine {

namespace {

bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Whether the bytes from `begin` to `end` are all ASCII digits, read eight at a time (the last
// eight overlapping the ones before): a byte is a digit when its high half is 3 and adding 6 to
// it leaves that half 3 (0x30 to 0x39).
bool only_digits(const char* begin, const char* end) {
    const auto eight = [](const char* at) {
        constexpr std::uint64_t kHighHalves = 0xF0F0F0F0F0F0F0F0u, kThrees = 0x3030303030303030u;
        constexpr std::uint64_t kSixes = 0x0606060606060606u;
        std::uint64_t word = 0;
        std::memcpy(&word, at, 8);
        return (word & kHighHalves) == kThrees && ((word + kSixes) & kHighHalves) == kThrees;
    };
    if (end - begin < 8) return std::all_of(begin, end, is_digit);
    for (; end - begin > 8; begin += 8)
        if (!eight(begin)) return false;
    return eight(end - 8);
}

// Whether `text` is a whole number written without blanks or sign, the most common text of a
// number, which every reading reads the same way.
bool plain_whole_number(std::string_view text) {
    return !text.empty() && text[0] >= '1' && text[0] <= '9' &&
           only_digits(text.data(), text.data() + text.size());
}

bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// Digits of a whole-number part as numbers write them: one "0", or digits that do not start
// with "0". More digits after a leading "0" make a code.
bool whole_number(std::string_view digits) {
    return !digits.empty() && all_digits(digits) && (digits.size() == 1 || digits[0] != '0');
}

// Whether `text` is digits grouped by `mark` as thousands are: a first group of one to three
// digits that does not start with "0", then groups of exactly three, at least one of them.
bool thousands_groups(std::string_view text, char mark) {
    std::size_t at = text.find(mark);
    if (at == std::string_view::npos || at == 0 || at > 3 || text[0] == '0' ||
        !all_digits(text.substr(0, at)))
        return false;
    for (;;) {
        if (at + 4 > text.size() || !all_digits(text.substr(at + 1, 3))) return false;
        at += 4;
        if (at == text.size()) return true;
        if (text[at] != mark) return false;
    }
}

// Whether `text` is an exponent's digits after its "e": an optional sign, then digits.
bool exponent_digits(std::string_view text) {
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    return !text.empty() && all_digits(text);
}

// The readings of a number written without commas ("1234", "12.5", "1.234.567"), with
// `points` decimal points.
unsigned without_commas(std::string_view digits, std::size_t points, bool exponent) {
    if (points == 0) return whole_number(digits) ? kEveryReading : 0;
    if (points > 1) return !exponent && thousands_groups(digits, '.') ? kDecimalPoints : 0;
    const std::size_t point = digits.find('.');
    const std::string_view whole = digits.substr(0, point);
    if ((whole.empty() && point + 1 == digits.size()) || (!whole.empty() && !whole_number(whole))) return 0;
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

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

TextForm read_text(std::string_view text) {
    std::size_t start = 0, end = text.size();
    while (start < end && is_blank(text[start])) ++start;
    if (start == end) return {TextForm::gap};
    while (is_blank(text[end - 1])) --end;
    text = text.substr(start, end - start);
    if (text == "?") return {TextForm::marker};
    const char sign = text[0] == '-' || text[0] == '+' ? text[0] : '\0';
    if (sign) text.remove_prefix(1);
    // Whole numbers, the most common texts of numbers, at once.
    if (!text.empty() && only_digits(text.data(), text.data() + text.size())) {
        if (text.size() > 1 && text[0] == '0') return {TextForm::other};
        if (sign == '+') return {TextForm::plus_digits, kEveryReading};
        return {TextForm::number, kEveryReading, sign == '-'};
    }
    // The digits and separators, up to an exponent or anything else.
    std::size_t size = 0, points = 0, commas = 0;
    for (; size < text.size(); ++size) {
        const char c = text[size];
        if (c == '.')
            ++points;
        else if (c == ',')
            ++commas;
        else if (!is_digit(c))
            break;
    }
    const std::string_view digits = text.substr(0, size);
    const bool exponent = size < text.size();
    if (exponent &&
        (commas > 0 || (text[size] != 'e' && text[size] != 'E') || !exponent_digits(text.substr(size + 1))))
        return {TextForm::other};
    const unsigned readings = commas > 0 ? with_commas(digits) : without_commas(digits, points, exponent);
    if (readings == 0) return {TextForm::other};
    return {TextForm::number, readings, true};
}

void NumberTexts::add_text(std::string_view text) {
    texts_ = true;
    if (plain_whole_number(text)) {
        number_ = true;
        return;
    }
    const TextForm form = read_text(text);
    switch (form.kind) {
        case TextForm::number:
            add_readings(form.readings);
            quantities_ = quantities_ || form.quantity;
            break;
        case TextForm::plus_digits:
            add_readings(form.readings);
            plus_digits_ = true;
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
    if (other_ || !texts_ || !number_ || readings_ == 0 || (plus_digits_ && !quantities_))
        return NumberWriting::none;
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
    const auto present = [&](std::size_t i) { return !validity || ((validity[i / 8] >> (i % 8)) & 1); };
    if (count > 0 && only_digits(data + offsets[first], data + offsets[first + count])) {
        // Texts of digits alone, one after the other: each is empty (a gap), a whole number, or
        // a code when a longer one starts with "0".
        for (std::size_t i = first; i < first + count; ++i) {
            const auto size = static_cast<std::size_t>(offsets[i + 1] - offsets[i]);
            if (!present(i) || size == 0) continue;
            if (size > 1 && data[offsets[i]] == '0') return texts.add_other();
            texts.add_digits();
        }
        return;
    }
    for (std::size_t i = first; i < first + count && !texts.settled(); ++i) {
        if (!present(i)) continue;
        const auto begin = static_cast<std::size_t>(offsets[i]);
        texts.add_text({data + begin, static_cast<std::size_t>(offsets[i + 1]) - begin});
    }
}

template void add_arrow_texts<std::int32_t>(NumberTexts&, const char*, const std::int32_t*,
                                            const std::uint8_t*, std::size_t, std::size_t);
template void add_arrow_texts<std::int64_t>(NumberTexts&, const char*, const std::int64_t*,
                                            const std::uint8_t*, std::size_t, std::size_t);

}  // namespace engine
