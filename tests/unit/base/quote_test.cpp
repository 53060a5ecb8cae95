// SPDX-License-Identifier: BSD-2-Clause
// %q shows letters, marks, numbers, punctuation, symbols and U+0020 as they are and escapes every other
// character: one sample or more from each general category.
#include <gtest/gtest.h>

#include "base/format.h"
#include "support/case_name.h"

namespace ferrygate {
namespace {

// Checks which characters %q keeps and which it escapes, with a table of samples run through one
// parameterized body. A row holds the raw UTF-8 bytes and the expected text, and the body adds the
// double quotes before it compares. Row names mostly begin with the two-letter general category,
// so a failing test shows which class of character went wrong.
struct QuoteCase {
  // The rows build these strings from literals without a length, so a sample cannot hold a NUL
  // byte: the string would end there.
  std::string name, text, quoted;  // quoted without its double quotes
};

// GoogleTest's own string printer writes control bytes as escapes, which keeps a failure message
// readable for invisible samples.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class QuotesByGeneralCategory : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuotesByGeneralCategory, Case) {
  EXPECT_EQ(formatText("%q", {GetParam().text}), "\"" + GetParam().quoted + "\"");
}

// The code point decides the form of an escape. The bytes c2 a0 are U+00A0 and fit the four-digit
// form, while f3 a0 80 81 are U+E0001 and need eight digits. An encoded surrogate is not valid
// UTF-8, so its three bytes are escaped separately. The unassigned rows hold only as long as the
// Unicode data in use leaves those code points unassigned; a data update can turn such a row into
// a kept character.
const QuoteCase kQuoteCases[] = {
    // Graphic: kept.
    {"Lu_latin_hooked_b", "\xc6\x81", "\xc6\x81"},
    {"Ll_latin_small_hooked_b", "\xc9\x93", "\xc9\x93"},
    {"Lt_titlecase_dz", "\xc7\x85", "\xc7\x85"},
    {"Lm_modifier_h", "\xca\xb0", "\xca\xb0"},
    {"Lo_cjk", "\xe4\xb8\xad", "\xe4\xb8\xad"},
    {"Mn_combining_acute", "e\xcc\x81", "e\xcc\x81"},
    {"Mc_devanagari_visarga", "\xe0\xa4\x83", "\xe0\xa4\x83"},
    {"Me_enclosing_circle", "\xe2\x83\x9d", "\xe2\x83\x9d"},
    {"Nd_arabic_indic_three", "\xd9\xa3", "\xd9\xa3"},
    {"Nl_roman_one", "\xe2\x85\xa0", "\xe2\x85\xa0"},
    {"No_one_half", "\xc2\xbd", "\xc2\xbd"},
    {"Pc_undertie", "\xe2\x80\xbf", "\xe2\x80\xbf"},
    {"Pd_em_dash", "\xe2\x80\x94", "\xe2\x80\x94"},
    {"Ps_Pe_corner_brackets", "\xe3\x80\x8c\xe3\x80\x8d", "\xe3\x80\x8c\xe3\x80\x8d"},
    {"Pi_Pf_guillemets", "\xc2\xab\xc2\xbb", "\xc2\xab\xc2\xbb"},
    {"Po_inverted_exclamation", "\xc2\xa1", "\xc2\xa1"},
    {"Sm_n_ary_sum", "\xe2\x88\x91", "\xe2\x88\x91"},
    {"Sc_euro", "\xe2\x82\xac", "\xe2\x82\xac"},
    {"Sk_modifier_arrowhead", "\xcb\x82", "\xcb\x82"},
    {"So_emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    {"Zs_space_and_ascii", "a b~", "a b~"},
    // Not graphic: escaped, ASCII controls as \xNN, the rest as \uXXXX or \UXXXXXXXX.
    {"Zs_no_break_space", "\xc2\xa0", "\\u00a0"},
    {"Zs_ideographic_space", "\xe3\x80\x80", "\\u3000"},
    {"Zl_line_separator", "\xe2\x80\xa8", "\\u2028"},
    {"Zp_paragraph_separator", "\xe2\x80\xa9", "\\u2029"},
    {"Cc_ascii_controls", "\x01\x1b\x7f\n\t", "\\x01\\x1b\\x7f\\n\\t"},
    {"Cc_next_line", "\xc2\x85", "\\u0085"},
    {"Cf_arabic_letter_mark", "x\xd8\x9cy", "x\\u061cy"},
    {"Cf_arabic_number_sign", "\xd8\x80", "\\u0600"},
    {"Cf_mongolian_vowel_separator", "\xe1\xa0\x8e", "\\u180e"},
    {"Cf_soft_hyphen", "\xc2\xad", "\\u00ad"},
    {"Cf_right_to_left_override", "\xe2\x80\xae", "\\u202e"},
    {"Cf_language_tag", "\xf3\xa0\x80\x81", "\\U000e0001"},
    {"Cs_encoded_surrogate_is_invalid_bytes", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"Co_private_use", "\xee\x80\x80\xf3\xb0\x80\x80", "\\ue000\\U000f0000"},
    {"Cn_unassigned_greek", "\xcd\xb8", "\\u0378"},
    {"Cn_unassigned_plane_4", "\xf1\x80\x80\x80", "\\U00040000"},
    {"Cn_noncharacters", "\xef\xb7\x90\xef\xbf\xbf", "\\ufdd0\\uffff"},
    {"invalid_byte", "a\xff", "a\\xff"},
};

INSTANTIATE_TEST_SUITE_P(Quote, QuotesByGeneralCategory, ::testing::ValuesIn(kQuoteCases), test::ByCaseName());

}  // namespace
}  // namespace ferrygate
