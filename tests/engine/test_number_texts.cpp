/*
 * Checks how engine::read_text classifies one text into a kind, a set of readings and a quantity
 * flag, and how engine::NumberTexts gathers texts, numbers of other types, gaps and other values
 * into one NumberWriting for a column. Each case table pairs an input with its expected result and
 * prints the text or description on failure. The Arrow cases feed texts through add_arrow_texts
 * with both 64-bit and 32-bit offsets and expect the same writing from each.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/number_texts.hpp"

namespace {

using engine::NumberWriting;
using engine::TextForm;

// Readings are bit flags, so a case expects the OR of every writing that can take its text. kAll
// is what bare whole numbers such as "0" and "-17" expect, and 0 means no reading takes the text.
constexpr unsigned kPlain = engine::kPlainNumber;
constexpr unsigned kThousands = engine::kThousandsComma;
constexpr unsigned kDecimal = engine::kDecimalComma;
constexpr unsigned kPoints = engine::kDecimalPoints;
constexpr unsigned kAll = engine::kEveryReading;

TEST(NumberTexts, ReadsEachTextInTheWaysItIsANumber) {
    struct Case {
        const char* text;
        TextForm::Kind kind;
        unsigned readings;
        // Among number kinds, quantity is expected where the text has a minus, an exponent, a
        // point or a comma. Bare digits, with or without a plus, and every other kind leave it
        // false.
        bool quantity = false;
    };
    const std::vector<Case> cases = {
        {"", TextForm::gap, 0},
        {" \t", TextForm::gap, 0},
        {"?", TextForm::marker, 0},
        {" ? ", TextForm::marker, 0},
        {"0", TextForm::number, kAll},
        {"-17", TextForm::number, kAll, true},
        {" 39 ", TextForm::number, kAll},
        {"1e5", TextForm::number, kAll, true},
        {"2.5", TextForm::number, kPlain | kThousands, true},
        {".5", TextForm::number, kPlain | kThousands, true},
        {"5.", TextForm::number, kPlain | kThousands, true},
        {"0.125", TextForm::number, kPlain | kThousands, true},
        {"-1.5E-3", TextForm::number, kPlain | kThousands, true},
        // One point before three digits: a decimal point, or points grouping thousands.
        {"1.234", TextForm::number, kPlain | kThousands | kPoints, true},
        {"1.234.567", TextForm::number, kPoints, true},
        {"17,865", TextForm::number, kThousands | kDecimal | kPoints, true},
        {"1,234,567", TextForm::number, kThousands, true},
        {"1,234.5", TextForm::number, kThousands, true},
        {"-12,500.25", TextForm::number, kThousands, true},
        {"1,5", TextForm::number, kDecimal | kPoints, true},
        {"0,123", TextForm::number, kDecimal | kPoints, true},
        {"26659,857", TextForm::number, kDecimal | kPoints, true},
        {"1.234,5", TextForm::number, kPoints, true},
        {"-1.234.567,25", TextForm::number, kPoints, true},
        // A "+" before digits alone may be a telephone number's; before any other number it is a sign.
        {"+49", TextForm::plus_digits, kAll},
        {"+0", TextForm::plus_digits, kAll},
        {"+2.5", TextForm::number, kPlain | kThousands, true},
        {" +17,865 ", TextForm::number, kThousands | kDecimal | kPoints, true},
        // Codes: a whole-number part that starts with "0" and has more digits.
        {"02139", TextForm::other, 0},
        {"-02139", TextForm::other, 0},
        {"+0176", TextForm::other, 0},
        {"007.5", TextForm::other, 0},
        {"00,5", TextForm::other, 0},
        {"01,234", TextForm::other, 0},
        {"0176 5544", TextForm::other, 0},
        {"+49 30 1234", TextForm::other, 0},
        // Words, and texts no reading takes.
        {"nan", TextForm::other, 0},
        {"inf", TextForm::other, 0},
        {"-", TextForm::other, 0},
        {"+", TextForm::other, 0},
        {"+-3", TextForm::other, 0},
        {"-+3", TextForm::other, 0},
        {".", TextForm::other, 0},
        {"1e", TextForm::other, 0},
        {"1_000", TextForm::other, 0},
        {"1,2,3", TextForm::other, 0},
        {"12,34,567", TextForm::other, 0},
        {"1.2.3", TextForm::other, 0},
        {"1,5e3", TextForm::other, 0},
        {"1,234.", TextForm::other, 0},
        {",5", TextForm::other, 0},
        {"1 234", TextForm::other, 0},
        {"??", TextForm::other, 0},
    };
    for (const Case& c : cases) {
        const TextForm form = engine::read_text(c.text);
        EXPECT_EQ(form.kind, c.kind) << c.text;
        EXPECT_EQ(form.readings, c.readings) << c.text;
        EXPECT_EQ(form.quantity, c.quantity) << c.text;
    }
}

// Each case expects the one writing that every text allows. "1.234" reads as kPlain | kThousands |
// kPoints and "2.5" as kPlain | kThousands, so plain and thousands are shared and the expected
// answer is plain. "2.5" beside "1,5" (kDecimal | kPoints) shares nothing and gives none.
TEST(NumberTexts, SettlesTheWritingOfAColumn) {
    struct Case {
        const char* what;
        std::vector<std::string> texts;
        NumberWriting writing;
    };
    // A plus before bare digits counts as a sign only when some other text is a quantity, such as
    // "-3" or "0.5". With only whole numbers beside it, or alone as in telephone numbers, the
    // column gets no writing. Gaps and markers alone give none too.
    const std::vector<Case> cases = {
        {"plain", {"25", "-1.5", "1e-3", ""}, NumberWriting::plain},
        {"points before three digits are decimal points first", {"1.234", "2.5"}, NumberWriting::plain},
        {"several groups", {"17,865", "1,234,567", "250"}, NumberWriting::thousands},
        {"a decimal point after the groups", {"17,865", "3,100.50"}, NumberWriting::thousands},
        {"single groups of three only", {"17,865", "1,234", "12"}, NumberWriting::comma_either},
        {"a comma before other than three digits", {"1,234", "1,5", "3"}, NumberWriting::decimal_comma},
        {"a leading zero group", {"17,865", "0,125"}, NumberWriting::decimal_comma},
        {"points grouping thousands", {"1.234,5", "2,25", "7"}, NumberWriting::decimal_points},
        {"points alone beside decimal commas", {"1.234", "2,25"}, NumberWriting::decimal_points},
        {"points and commas that may both group", {"1.234", "1,234"}, NumberWriting::none},
        {"decimal points beside decimal commas", {"2.5", "1,5"}, NumberWriting::none},
        {"thousands beside a decimal comma", {"1,234,567", "1,5"}, NumberWriting::none},
        {"a code among numbers", {"10001", "02139"}, NumberWriting::none},
        {"a word among numbers", {"1", "2", "two"}, NumberWriting::none},
        {"telephone numbers", {"+4930123456", "+4940123456", ""}, NumberWriting::none},
        {"whole numbers with and without a plus", {"+1", "2", "3"}, NumberWriting::none},
        {"signed decimals", {"+3.2", "-1.5", "+12.75"}, NumberWriting::plain},
        {"a plus before whole numbers beside a negative one", {"+5", "0", "-3"}, NumberWriting::plain},
        {"a plus before whole numbers beside a decimal", {"+5", "+3", "0.5"}, NumberWriting::plain},
        {"a quantity before the plus", {"-3", "+5", "+7"}, NumberWriting::plain},
        {"a plus beside thousands", {"+1,234,567", "+5"}, NumberWriting::thousands},
        {"gaps and markers alone", {"", "?"}, NumberWriting::none},
        {"nothing", {}, NumberWriting::none},
    };
    // A new NumberTexts per case, so no text from an earlier case is counted.
    for (const Case& c : cases) {
        engine::NumberTexts texts;
        for (const std::string& text : c.texts) texts.add_text(text);
        EXPECT_EQ(texts.writing(), c.writing) << c.what;
    }
}

// Markers are kept once each as written, in first-seen order, so "?" and " ?" are two markers and
// their repeats add nothing. A number of another type and a gap keep the writing plain, while
// add_other settles the column at none.
TEST(NumberTexts, KeepsEachMarkerAsWrittenAndCountsNumbersOfOtherTypes) {
    engine::NumberTexts texts;
    for (const char* text : {"?", " ?", "1", "?", " ?"}) texts.add_text(text);
    EXPECT_EQ(texts.markers(), (std::vector<std::string>{"?", " ?"}));
    texts.add_number();
    texts.add_gap();
    EXPECT_EQ(texts.writing(), NumberWriting::plain);
    texts.add_other();
    EXPECT_TRUE(texts.settled());
    EXPECT_EQ(texts.writing(), NumberWriting::none);
}

// Numbers of other types alone, even with a gap between them, give no writing. Beside one text,
// here the marker "?", they count as plain whichever comes first, and they add no marker.
TEST(NumberTexts, NumbersOfOtherTypesAreTextsOfNumbersOnlyBesideATextInEitherOrder) {
    engine::NumberTexts numbers;
    numbers.add_number();
    numbers.add_gap();
    numbers.add_number();
    EXPECT_EQ(numbers.writing(), NumberWriting::none);
    for (const bool marker_first : {true, false}) {
        engine::NumberTexts texts;
        if (marker_first) texts.add_text("?");
        texts.add_number();
        texts.add_number();
        if (!marker_first) texts.add_text("?");
        EXPECT_EQ(texts.writing(), NumberWriting::plain) << marker_first;
        EXPECT_EQ(texts.markers(), (std::vector<std::string>{"?"})) << marker_first;
    }
}

// Each case is a string array: one data buffer, offsets where text i spans offsets[i] to
// offsets[i+1], an optional bitmap with bit i set for a present value, and a window of count
// values from first. In the first case bit 1 is clear, so values 1 to 3 are a missing value, "1,5"
// and "3", giving decimal_comma with "x" outside the window.
TEST(NumberTexts, ReadsArrowStringArrays) {
    struct Case {
        const char* what;
        std::string data;
        std::vector<std::int64_t> offsets;
        // A zero byte stands for no bitmap at all and is passed as null.
        std::uint8_t validity;  // 0: none missing
        std::size_t first, count;
        NumberWriting writing;
        bool settled;
    };
    // In the third layout bit 3 is clear, so the "0123" in that missing slot is skipped and the
    // digits alone read as plain. Without the bitmap that code is read and settles the column at
    // none.
    const std::vector<Case> cases = {
        // "12", missing, "1,5", "3" and "x".
        {"from the array's first value on",
         "121,53x",
         {0, 2, 2, 5, 6, 7},
         0b11101,
         1,
         3,
         NumberWriting::decimal_comma,
         false},
        {"a word settles it", "121,53x", {0, 2, 2, 5, 6, 7}, 0, 0, 5, NumberWriting::none, true},
        // "123456789", empty, "7", a missing value whose slot holds "0123", "10": digits alone.
        {"digits alone",
         "123456789701234510",
         {0, 9, 9, 10, 14, 16},
         0b10111,
         0,
         5,
         NumberWriting::plain,
         false},
        {"digits alone with a code",
         "123456789701234510",
         {0, 9, 9, 10, 14, 16},
         0,
         0,
         5,
         NumberWriting::none,
         true},
        {"empty texts alone are gaps", "", {0, 0, 0}, 0, 0, 2, NumberWriting::none, false},
    };
    for (const Case& c : cases) {
        engine::NumberTexts texts;
        const std::uint8_t* validity = c.validity ? &c.validity : nullptr;
        engine::add_arrow_texts(texts, c.data.data(), c.offsets.data(), validity, c.first, c.count);
        EXPECT_EQ(texts.writing(), c.writing) << c.what;
        EXPECT_EQ(texts.settled(), c.settled) << c.what;
        // The same texts with 32-bit offsets.
        engine::NumberTexts short_texts;
        // The same offsets as 32-bit integers must yield the same writing.
        const std::vector<std::int32_t> offsets(c.offsets.begin(), c.offsets.end());
        engine::add_arrow_texts(short_texts, c.data.data(), offsets.data(), validity, c.first, c.count);
        EXPECT_EQ(short_texts.writing(), c.writing) << c.what;
    }
}

}  // namespace
