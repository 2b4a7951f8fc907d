// Whether the texts of a column are numbers, and in which way they are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// The ways of reading a text as a number (pandas' read_csv options), as flags: a text is a
// number in each reading whose flag it carries.
// As Python and pandas read it: "-1234.5", ".5", "1e-3".
inline constexpr unsigned kPlainNumber = 1;
// Commas grouping thousands, a decimal point: "17,865", "1,234.5" (thousands=",").
inline constexpr unsigned kThousandsComma = 2;
// A decimal comma: "1234,5" (decimal=",").
inline constexpr unsigned kDecimalComma = 4;
// A decimal comma, points grouping thousands: "1.234,5" (decimal=",", thousands=".").
inline constexpr unsigned kDecimalPoints = 8;
inline constexpr unsigned kEveryReading = kPlainNumber | kThousandsComma | kDecimalComma | kDecimalPoints;

// What one text is.
struct TextForm {
    // plus_digits: digits alone after a "+" ("+4930123", "+44"), as telephone numbers and their
    // country codes are written: a code, unless the other numbers of its column show that the
    // "+" is a sign (NumberTexts).
    enum Kind { gap, marker, number, plus_digits, other } kind;
    unsigned readings = 0;  // for a number: the readings in which it is one
    // For a number: written as quantities are and codes never are, with a "-" sign, a decimal
    // mark, separators or an exponent ("-3", "2.5", "17,865", "1e5"); not digits alone.
    bool quantity = false;
};

// The form of `text`. Blanks around it do not count. A gap is an empty text or blanks; a
// marker the text "?" (a gap as well); a number is digits with at most a leading "-" or "+",
// written in one or more of the readings (an exponent only after digits with a decimal point
// or none, thousands groups of exactly three digits after a first group of one to three that
// does not start with "0"), except digits alone after a "+", which are plus_digits. Anything
// else is other, and so are codes: texts whose whole-number part starts with "0" and has more
// digits ("02139", "007", "0176 5544", "+0176"), whose zeros are part of an identifier, not of
// a number.
TextForm read_text(std::string_view text);

// The way the numbers of a column are written, settled from the readings its values share.
enum class NumberWriting {
    none,            // not every value is a number in one same reading
    plain,           // as Python writes them
    thousands,       // with commas grouping thousands
    decimal_comma,   // with a decimal comma
    decimal_points,  // with a decimal comma and points grouping thousands
    comma_either,    // with one comma before three digits ("1,234"): thousands or a decimal comma
};

// What the values of a column are together, added one by one.
class NumberTexts {
public:
    void add_text(std::string_view text);
    // A text of digits alone that reads as a whole number ("123", not "0123"), known without
    // reading it again.
    void add_digits() {
        texts_ = true;
        number_ = true;
    }
    // A number that is not a text (a column of Python objects).
    void add_number() { add_readings(kEveryReading); }
    void add_gap() {}
    void add_other() { other_ = true; }

    // Once settled, the column is not one of numbers, whatever values follow.
    bool settled() const { return other_ || readings_ == 0; }

    // How the numbers are written: none unless at least one value is a text, at least one is a
    // number, and every value is a number or a gap, in one reading shared by all. Digits after
    // a "+" make the column one of codes unless another of its numbers is written as a
    // quantity ("+3.2" beside "-1.5"). A reading as Python writes numbers comes first; commas
    // that only a grouping of thousands or only a decimal comma reads are that; single commas
    // before three digits, which both read, are either.
    NumberWriting writing() const;

    // The markers among the values, each text once as it was written ("?", " ?").
    const std::vector<std::string>& markers() const { return markers_; }

private:
    void add_readings(unsigned readings) {
        readings_ &= readings;
        number_ = true;
    }

    unsigned readings_ = kEveryReading;
    bool texts_ = false;
    bool number_ = false;
    bool plus_digits_ = false;
    bool quantities_ = false;
    bool other_ = false;
    std::vector<std::string> markers_;
};

// Adds the texts of an Arrow string array to `texts`: `count` values from position `first`
// on, the text of value i being data[offsets[i]:offsets[i + 1]], missing where `validity`
// (nullptr: none missing) has bit i unset. Stops once `texts` is settled.
template <typename Offset>
void add_arrow_texts(NumberTexts& texts, const char* data, const Offset* offsets,
                     const std::uint8_t* validity, std::size_t first, std::size_t count);

extern template void add_arrow_texts<std::int32_t>(NumberTexts&, const char*, const std::int32_t*,
                                                   const std::uint8_t*, std::size_t, std::size_t);
extern template void add_arrow_texts<std::int64_t>(NumberTexts&, const char*, const std::int64_t*,
                                                   const std::uint8_t*, std::size_t, std::size_t);

}  // namespace engine
