/*
 * Text operations with Python semantics over UTF-8 byte strings: stripping, case mapping, line
 * splitting, code point slicing, quoting, and turning JSON values into text, truth values,
 * integers and floats. Most of them walk the input unit by unit through decode_unit or unit_len,
 * which rest on scan_sequence, and a byte outside any well-formed sequence counts as one code
 * point in U+DC80..U+DCFF, so malformed input is carried along instead of rejected. The JSON
 * conversions dispatch on the value's kind and hand strings to the integer and float text parsers.
 * Integer parsing reports an error code, which py_int_from_str turns into an exception and
 * py_int_or_none into an empty result. The only shared data are constant tables, so the functions
 * keep no state between calls.
 */
#include "quorv_ai_agent_vyn/common/text/text.hpp"

#include <algorithm>
#include <string>
#include <cstdlib>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include <boost/json/value.hpp>
#include <utf8proc.h>

#include "quorv_ai_agent_vyn/common/text/ascii.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"

namespace quorv_ai_agent_vyn::common {

namespace {

// Both ends are inclusive, so a single character is stored with lo equal to hi.
struct CodePointRange {
    char32_t lo, hi;
};

struct SpecialCase {
    char32_t cp;
    // Zero marks an unused slot, which works because no entry maps to U+0000; map_case skips the
    // zeros when it writes the expansion.
    char32_t to[3]; // unused tail entries are 0
};

// Case mapping data of Unicode 14. CASE_IGNORABLE holds the characters with
// the Case_Ignorable property, which the final sigma rule looks through in
// both directions. CASED holds the characters with the Cased property that
// are not also case-ignorable: the rule skips case-ignorable characters
// before it asks whether one is cased, so these are the only ones it ever
// tests. UPPER_SPECIAL lists every code point whose full upper-case mapping
// (SpecialCasing without its language- or context-conditional entries) is
// longer than one character. Consecutive code points were merged into
// ranges, which are sorted and disjoint. The only multi-character lower-case
// mapping is U+0130; every single-character mapping is utf8proc's simple
// mapping, which agrees with Unicode 14 for every code point both know (the
// tests check all of them).
constexpr CodePointRange CASE_IGNORABLE[] = {
    {0x0027, 0x0027}, {0x002E, 0x002E}, {0x003A, 0x003A}, {0x005E, 0x005E}, {0x0060, 0x0060},
    {0x00A8, 0x00A8}, {0x00AD, 0x00AD}, {0x00AF, 0x00AF}, {0x00B4, 0x00B4}, {0x00B7, 0x00B8},
    {0x02B0, 0x036F}, {0x0374, 0x0375}, {0x037A, 0x037A}, {0x0384, 0x0385}, {0x0387, 0x0387},
    {0x0483, 0x0489}, {0x0559, 0x0559}, {0x055F, 0x055F}, {0x0591, 0x05BD}, {0x05BF, 0x05BF},
    {0x05C1, 0x05C2}, {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x05F4, 0x05F4}, {0x0600, 0x0605},
    {0x0610, 0x061A}, {0x061C, 0x061C}, {0x0640, 0x0640}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DD}, {0x06DF, 0x06E8}, {0x06EA, 0x06ED}, {0x070F, 0x070F}, {0x0711, 0x0711},
    {0x0730, 0x074A}, {0x07A6, 0x07B0}, {0x07EB, 0x07F5}, {0x07FA, 0x07FA}, {0x07FD, 0x07FD},
    {0x0816, 0x082D}, {0x0859, 0x085B}, {0x0888, 0x0888}, {0x0890, 0x0891}, {0x0898, 0x089F},
    {0x08C9, 0x0902}, {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D},
    {0x0951, 0x0957}, {0x0962, 0x0963}, {0x0971, 0x0971}, {0x0981, 0x0981}, {0x09BC, 0x09BC},
    {0x09C1, 0x09C4}, {0x09CD, 0x09CD}, {0x09E2, 0x09E3}, {0x09FE, 0x09FE}, {0x0A01, 0x0A02},
    {0x0A3C, 0x0A3C}, {0x0A41, 0x0A42}, {0x0A47, 0x0A48}, {0x0A4B, 0x0A4D}, {0x0A51, 0x0A51},
    {0x0A70, 0x0A71}, {0x0A75, 0x0A75}, {0x0A81, 0x0A82}, {0x0ABC, 0x0ABC}, {0x0AC1, 0x0AC5},
    {0x0AC7, 0x0AC8}, {0x0ACD, 0x0ACD}, {0x0AE2, 0x0AE3}, {0x0AFA, 0x0AFF}, {0x0B01, 0x0B01},
    {0x0B3C, 0x0B3C}, {0x0B3F, 0x0B3F}, {0x0B41, 0x0B44}, {0x0B4D, 0x0B4D}, {0x0B55, 0x0B56},
    {0x0B62, 0x0B63}, {0x0B82, 0x0B82}, {0x0BC0, 0x0BC0}, {0x0BCD, 0x0BCD}, {0x0C00, 0x0C00},
    {0x0C04, 0x0C04}, {0x0C3C, 0x0C3C}, {0x0C3E, 0x0C40}, {0x0C46, 0x0C48}, {0x0C4A, 0x0C4D},
    {0x0C55, 0x0C56}, {0x0C62, 0x0C63}, {0x0C81, 0x0C81}, {0x0CBC, 0x0CBC}, {0x0CBF, 0x0CBF},
    {0x0CC6, 0x0CC6}, {0x0CCC, 0x0CCD}, {0x0CE2, 0x0CE3}, {0x0D00, 0x0D01}, {0x0D3B, 0x0D3C},
    {0x0D41, 0x0D44}, {0x0D4D, 0x0D4D}, {0x0D62, 0x0D63}, {0x0D81, 0x0D81}, {0x0DCA, 0x0DCA},
    {0x0DD2, 0x0DD4}, {0x0DD6, 0x0DD6}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E46, 0x0E4E},
    {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EBC}, {0x0EC6, 0x0EC6}, {0x0EC8, 0x0ECD}, {0x0F18, 0x0F19},
    {0x0F35, 0x0F35}, {0x0F37, 0x0F37}, {0x0F39, 0x0F39}, {0x0F71, 0x0F7E}, {0x0F80, 0x0F84},
    {0x0F86, 0x0F87}, {0x0F8D, 0x0F97}, {0x0F99, 0x0FBC}, {0x0FC6, 0x0FC6}, {0x102D, 0x1030},
    {0x1032, 0x1037}, {0x1039, 0x103A}, {0x103D, 0x103E}, {0x1058, 0x1059}, {0x105E, 0x1060},
    {0x1071, 0x1074}, {0x1082, 0x1082}, {0x1085, 0x1086}, {0x108D, 0x108D}, {0x109D, 0x109D},
    {0x10FC, 0x10FC}, {0x135D, 0x135F}, {0x1712, 0x1714}, {0x1732, 0x1733}, {0x1752, 0x1753},
    {0x1772, 0x1773}, {0x17B4, 0x17B5}, {0x17B7, 0x17BD}, {0x17C6, 0x17C6}, {0x17C9, 0x17D3},
    {0x17D7, 0x17D7}, {0x17DD, 0x17DD}, {0x180B, 0x180F}, {0x1843, 0x1843}, {0x1885, 0x1886},
    {0x18A9, 0x18A9}, {0x1920, 0x1922}, {0x1927, 0x1928}, {0x1932, 0x1932}, {0x1939, 0x193B},
    {0x1A17, 0x1A18}, {0x1A1B, 0x1A1B}, {0x1A56, 0x1A56}, {0x1A58, 0x1A5E}, {0x1A60, 0x1A60},
    {0x1A62, 0x1A62}, {0x1A65, 0x1A6C}, {0x1A73, 0x1A7C}, {0x1A7F, 0x1A7F}, {0x1AA7, 0x1AA7},
    {0x1AB0, 0x1ACE}, {0x1B00, 0x1B03}, {0x1B34, 0x1B34}, {0x1B36, 0x1B3A}, {0x1B3C, 0x1B3C},
    {0x1B42, 0x1B42}, {0x1B6B, 0x1B73}, {0x1B80, 0x1B81}, {0x1BA2, 0x1BA5}, {0x1BA8, 0x1BA9},
    {0x1BAB, 0x1BAD}, {0x1BE6, 0x1BE6}, {0x1BE8, 0x1BE9}, {0x1BED, 0x1BED}, {0x1BEF, 0x1BF1},
    {0x1C2C, 0x1C33}, {0x1C36, 0x1C37}, {0x1C78, 0x1C7D}, {0x1CD0, 0x1CD2}, {0x1CD4, 0x1CE0},
    {0x1CE2, 0x1CE8}, {0x1CED, 0x1CED}, {0x1CF4, 0x1CF4}, {0x1CF8, 0x1CF9}, {0x1D2C, 0x1D6A},
    {0x1D78, 0x1D78}, {0x1D9B, 0x1DFF}, {0x1FBD, 0x1FBD}, {0x1FBF, 0x1FC1}, {0x1FCD, 0x1FCF},
    {0x1FDD, 0x1FDF}, {0x1FED, 0x1FEF}, {0x1FFD, 0x1FFE}, {0x200B, 0x200F}, {0x2018, 0x2019},
    {0x2024, 0x2024}, {0x2027, 0x2027}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F},
    {0x2071, 0x2071}, {0x207F, 0x207F}, {0x2090, 0x209C}, {0x20D0, 0x20F0}, {0x2C7C, 0x2C7D},
    {0x2CEF, 0x2CF1}, {0x2D6F, 0x2D6F}, {0x2D7F, 0x2D7F}, {0x2DE0, 0x2DFF}, {0x2E2F, 0x2E2F},
    {0x3005, 0x3005}, {0x302A, 0x302D}, {0x3031, 0x3035}, {0x303B, 0x303B}, {0x3099, 0x309E},
    {0x30FC, 0x30FE}, {0xA015, 0xA015}, {0xA4F8, 0xA4FD}, {0xA60C, 0xA60C}, {0xA66F, 0xA672},
    {0xA674, 0xA67D}, {0xA67F, 0xA67F}, {0xA69C, 0xA69F}, {0xA6F0, 0xA6F1}, {0xA700, 0xA721},
    {0xA770, 0xA770}, {0xA788, 0xA78A}, {0xA7F2, 0xA7F4}, {0xA7F8, 0xA7F9}, {0xA802, 0xA802},
    {0xA806, 0xA806}, {0xA80B, 0xA80B}, {0xA825, 0xA826}, {0xA82C, 0xA82C}, {0xA8C4, 0xA8C5},
    {0xA8E0, 0xA8F1}, {0xA8FF, 0xA8FF}, {0xA926, 0xA92D}, {0xA947, 0xA951}, {0xA980, 0xA982},
    {0xA9B3, 0xA9B3}, {0xA9B6, 0xA9B9}, {0xA9BC, 0xA9BD}, {0xA9CF, 0xA9CF}, {0xA9E5, 0xA9E6},
    {0xAA29, 0xAA2E}, {0xAA31, 0xAA32}, {0xAA35, 0xAA36}, {0xAA43, 0xAA43}, {0xAA4C, 0xAA4C},
    {0xAA70, 0xAA70}, {0xAA7C, 0xAA7C}, {0xAAB0, 0xAAB0}, {0xAAB2, 0xAAB4}, {0xAAB7, 0xAAB8},
    {0xAABE, 0xAABF}, {0xAAC1, 0xAAC1}, {0xAADD, 0xAADD}, {0xAAEC, 0xAAED}, {0xAAF3, 0xAAF4},
    {0xAAF6, 0xAAF6}, {0xAB5B, 0xAB5F}, {0xAB69, 0xAB6B}, {0xABE5, 0xABE5}, {0xABE8, 0xABE8},
    {0xABED, 0xABED}, {0xFB1E, 0xFB1E}, {0xFBB2, 0xFBC2}, {0xFE00, 0xFE0F}, {0xFE13, 0xFE13},
    {0xFE20, 0xFE2F}, {0xFE52, 0xFE52}, {0xFE55, 0xFE55}, {0xFEFF, 0xFEFF}, {0xFF07, 0xFF07},
    {0xFF0E, 0xFF0E}, {0xFF1A, 0xFF1A}, {0xFF3E, 0xFF3E}, {0xFF40, 0xFF40}, {0xFF70, 0xFF70},
    {0xFF9E, 0xFF9F}, {0xFFE3, 0xFFE3}, {0xFFF9, 0xFFFB}, {0x101FD, 0x101FD}, {0x102E0, 0x102E0},
    {0x10376, 0x1037A}, {0x10780, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA},
    {0x10A01, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A0F}, {0x10A38, 0x10A3A},
    {0x10A3F, 0x10A3F}, {0x10AE5, 0x10AE6}, {0x10D24, 0x10D27}, {0x10EAB, 0x10EAC},
    {0x10F46, 0x10F50}, {0x10F82, 0x10F85}, {0x11001, 0x11001}, {0x11038, 0x11046},
    {0x11070, 0x11070}, {0x11073, 0x11074}, {0x1107F, 0x11081}, {0x110B3, 0x110B6},
    {0x110B9, 0x110BA}, {0x110BD, 0x110BD}, {0x110C2, 0x110C2}, {0x110CD, 0x110CD},
    {0x11100, 0x11102}, {0x11127, 0x1112B}, {0x1112D, 0x11134}, {0x11173, 0x11173},
    {0x11180, 0x11181}, {0x111B6, 0x111BE}, {0x111C9, 0x111CC}, {0x111CF, 0x111CF},
    {0x1122F, 0x11231}, {0x11234, 0x11234}, {0x11236, 0x11237}, {0x1123E, 0x1123E},
    {0x112DF, 0x112DF}, {0x112E3, 0x112EA}, {0x11300, 0x11301}, {0x1133B, 0x1133C},
    {0x11340, 0x11340}, {0x11366, 0x1136C}, {0x11370, 0x11374}, {0x11438, 0x1143F},
    {0x11442, 0x11444}, {0x11446, 0x11446}, {0x1145E, 0x1145E}, {0x114B3, 0x114B8},
    {0x114BA, 0x114BA}, {0x114BF, 0x114C0}, {0x114C2, 0x114C3}, {0x115B2, 0x115B5},
    {0x115BC, 0x115BD}, {0x115BF, 0x115C0}, {0x115DC, 0x115DD}, {0x11633, 0x1163A},
    {0x1163D, 0x1163D}, {0x1163F, 0x11640}, {0x116AB, 0x116AB}, {0x116AD, 0x116AD},
    {0x116B0, 0x116B5}, {0x116B7, 0x116B7}, {0x1171D, 0x1171F}, {0x11722, 0x11725},
    {0x11727, 0x1172B}, {0x1182F, 0x11837}, {0x11839, 0x1183A}, {0x1193B, 0x1193C},
    {0x1193E, 0x1193E}, {0x11943, 0x11943}, {0x119D4, 0x119D7}, {0x119DA, 0x119DB},
    {0x119E0, 0x119E0}, {0x11A01, 0x11A0A}, {0x11A33, 0x11A38}, {0x11A3B, 0x11A3E},
    {0x11A47, 0x11A47}, {0x11A51, 0x11A56}, {0x11A59, 0x11A5B}, {0x11A8A, 0x11A96},
    {0x11A98, 0x11A99}, {0x11C30, 0x11C36}, {0x11C38, 0x11C3D}, {0x11C3F, 0x11C3F},
    {0x11C92, 0x11CA7}, {0x11CAA, 0x11CB0}, {0x11CB2, 0x11CB3}, {0x11CB5, 0x11CB6},
    {0x11D31, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D45},
    {0x11D47, 0x11D47}, {0x11D90, 0x11D91}, {0x11D95, 0x11D95}, {0x11D97, 0x11D97},
    {0x11EF3, 0x11EF4}, {0x13430, 0x13438}, {0x16AF0, 0x16AF4}, {0x16B30, 0x16B36},
    {0x16B40, 0x16B43}, {0x16F4F, 0x16F4F}, {0x16F8F, 0x16F9F}, {0x16FE0, 0x16FE1},
    {0x16FE3, 0x16FE4}, {0x1AFF0, 0x1AFF3}, {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE},
    {0x1BC9D, 0x1BC9E}, {0x1BCA0, 0x1BCA3}, {0x1CF00, 0x1CF2D}, {0x1CF30, 0x1CF46},
    {0x1D167, 0x1D169}, {0x1D173, 0x1D182}, {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD},
    {0x1D242, 0x1D244}, {0x1DA00, 0x1DA36}, {0x1DA3B, 0x1DA6C}, {0x1DA75, 0x1DA75},
    {0x1DA84, 0x1DA84}, {0x1DA9B, 0x1DA9F}, {0x1DAA1, 0x1DAAF}, {0x1E000, 0x1E006},
    {0x1E008, 0x1E018}, {0x1E01B, 0x1E021}, {0x1E023, 0x1E024}, {0x1E026, 0x1E02A},
    {0x1E130, 0x1E13D}, {0x1E2AE, 0x1E2AE}, {0x1E2EC, 0x1E2EF}, {0x1E8D0, 0x1E8D6},
    {0x1E944, 0x1E94B}, {0x1F3FB, 0x1F3FF}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xE0100, 0xE01EF},
};
// Ask is_case_ignorable before using this table. U+02B0, for example, is listed only in
// CASE_IGNORABLE, so is_cased alone answers false for it.
constexpr CodePointRange CASED[] = {
    {0x0041, 0x005A}, {0x0061, 0x007A}, {0x00AA, 0x00AA}, {0x00B5, 0x00B5}, {0x00BA, 0x00BA},
    {0x00C0, 0x00D6}, {0x00D8, 0x00F6}, {0x00F8, 0x01BA}, {0x01BC, 0x01BF}, {0x01C4, 0x0293},
    {0x0295, 0x02AF}, {0x0370, 0x0373}, {0x0376, 0x0377}, {0x037B, 0x037D}, {0x037F, 0x037F},
    {0x0386, 0x0386}, {0x0388, 0x038A}, {0x038C, 0x038C}, {0x038E, 0x03A1}, {0x03A3, 0x03F5},
    {0x03F7, 0x0481}, {0x048A, 0x052F}, {0x0531, 0x0556}, {0x0560, 0x0588}, {0x10A0, 0x10C5},
    {0x10C7, 0x10C7}, {0x10CD, 0x10CD}, {0x10D0, 0x10FA}, {0x10FD, 0x10FF}, {0x13A0, 0x13F5},
    {0x13F8, 0x13FD}, {0x1C80, 0x1C88}, {0x1C90, 0x1CBA}, {0x1CBD, 0x1CBF}, {0x1D00, 0x1D2B},
    {0x1D6B, 0x1D77}, {0x1D79, 0x1D9A}, {0x1E00, 0x1F15}, {0x1F18, 0x1F1D}, {0x1F20, 0x1F45},
    {0x1F48, 0x1F4D}, {0x1F50, 0x1F57}, {0x1F59, 0x1F59}, {0x1F5B, 0x1F5B}, {0x1F5D, 0x1F5D},
    {0x1F5F, 0x1F7D}, {0x1F80, 0x1FB4}, {0x1FB6, 0x1FBC}, {0x1FBE, 0x1FBE}, {0x1FC2, 0x1FC4},
    {0x1FC6, 0x1FCC}, {0x1FD0, 0x1FD3}, {0x1FD6, 0x1FDB}, {0x1FE0, 0x1FEC}, {0x1FF2, 0x1FF4},
    {0x1FF6, 0x1FFC}, {0x2102, 0x2102}, {0x2107, 0x2107}, {0x210A, 0x2113}, {0x2115, 0x2115},
    {0x2119, 0x211D}, {0x2124, 0x2124}, {0x2126, 0x2126}, {0x2128, 0x2128}, {0x212A, 0x212D},
    {0x212F, 0x2134}, {0x2139, 0x2139}, {0x213C, 0x213F}, {0x2145, 0x2149}, {0x214E, 0x214E},
    {0x2160, 0x217F}, {0x2183, 0x2184}, {0x24B6, 0x24E9}, {0x2C00, 0x2C7B}, {0x2C7E, 0x2CE4},
    {0x2CEB, 0x2CEE}, {0x2CF2, 0x2CF3}, {0x2D00, 0x2D25}, {0x2D27, 0x2D27}, {0x2D2D, 0x2D2D},
    {0xA640, 0xA66D}, {0xA680, 0xA69B}, {0xA722, 0xA76F}, {0xA771, 0xA787}, {0xA78B, 0xA78E},
    {0xA790, 0xA7CA}, {0xA7D0, 0xA7D1}, {0xA7D3, 0xA7D3}, {0xA7D5, 0xA7D9}, {0xA7F5, 0xA7F6},
    {0xA7FA, 0xA7FA}, {0xAB30, 0xAB5A}, {0xAB60, 0xAB68}, {0xAB70, 0xABBF}, {0xFB00, 0xFB06},
    {0xFB13, 0xFB17}, {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A}, {0x10400, 0x1044F}, {0x104B0, 0x104D3},
    {0x104D8, 0x104FB}, {0x10570, 0x1057A}, {0x1057C, 0x1058A}, {0x1058C, 0x10592},
    {0x10594, 0x10595}, {0x10597, 0x105A1}, {0x105A3, 0x105B1}, {0x105B3, 0x105B9},
    {0x105BB, 0x105BC}, {0x10C80, 0x10CB2}, {0x10CC0, 0x10CF2}, {0x118A0, 0x118DF},
    {0x16E40, 0x16E7F}, {0x1D400, 0x1D454}, {0x1D456, 0x1D49C}, {0x1D49E, 0x1D49F},
    {0x1D4A2, 0x1D4A2}, {0x1D4A5, 0x1D4A6}, {0x1D4A9, 0x1D4AC}, {0x1D4AE, 0x1D4B9},
    {0x1D4BB, 0x1D4BB}, {0x1D4BD, 0x1D4C3}, {0x1D4C5, 0x1D505}, {0x1D507, 0x1D50A},
    {0x1D50D, 0x1D514}, {0x1D516, 0x1D51C}, {0x1D51E, 0x1D539}, {0x1D53B, 0x1D53E},
    {0x1D540, 0x1D544}, {0x1D546, 0x1D546}, {0x1D54A, 0x1D550}, {0x1D552, 0x1D6A5},
    {0x1D6A8, 0x1D6C0}, {0x1D6C2, 0x1D6DA}, {0x1D6DC, 0x1D6FA}, {0x1D6FC, 0x1D714},
    {0x1D716, 0x1D734}, {0x1D736, 0x1D74E}, {0x1D750, 0x1D76E}, {0x1D770, 0x1D788},
    {0x1D78A, 0x1D7A8}, {0x1D7AA, 0x1D7C2}, {0x1D7C4, 0x1D7CB}, {0x1DF00, 0x1DF09},
    {0x1DF0B, 0x1DF1E}, {0x1E900, 0x1E943}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169},
    {0x1F170, 0x1F189},
};
// upper_special searches this table by bisection, so new entries must keep cp ascending. An
// expansion can make the text longer in code points: U+00DF becomes the two letters SS, and U+FB03
// becomes the three letters FFI.
constexpr SpecialCase UPPER_SPECIAL[] = {
    {0x00DF, {0x0053, 0x0053, 0x0000}}, {0x0149, {0x02BC, 0x004E, 0x0000}},
    {0x01F0, {0x004A, 0x030C, 0x0000}}, {0x0390, {0x0399, 0x0308, 0x0301}},
    {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0552, 0x0000}},
    {0x1E96, {0x0048, 0x0331, 0x0000}}, {0x1E97, {0x0054, 0x0308, 0x0000}},
    {0x1E98, {0x0057, 0x030A, 0x0000}}, {0x1E99, {0x0059, 0x030A, 0x0000}},
    {0x1E9A, {0x0041, 0x02BE, 0x0000}}, {0x1F50, {0x03A5, 0x0313, 0x0000}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}},
    {0x1F56, {0x03A5, 0x0313, 0x0342}}, {0x1F80, {0x1F08, 0x0399, 0x0000}},
    {0x1F81, {0x1F09, 0x0399, 0x0000}}, {0x1F82, {0x1F0A, 0x0399, 0x0000}},
    {0x1F83, {0x1F0B, 0x0399, 0x0000}}, {0x1F84, {0x1F0C, 0x0399, 0x0000}},
    {0x1F85, {0x1F0D, 0x0399, 0x0000}}, {0x1F86, {0x1F0E, 0x0399, 0x0000}},
    {0x1F87, {0x1F0F, 0x0399, 0x0000}}, {0x1F88, {0x1F08, 0x0399, 0x0000}},
    {0x1F89, {0x1F09, 0x0399, 0x0000}}, {0x1F8A, {0x1F0A, 0x0399, 0x0000}},
    {0x1F8B, {0x1F0B, 0x0399, 0x0000}}, {0x1F8C, {0x1F0C, 0x0399, 0x0000}},
    {0x1F8D, {0x1F0D, 0x0399, 0x0000}}, {0x1F8E, {0x1F0E, 0x0399, 0x0000}},
    {0x1F8F, {0x1F0F, 0x0399, 0x0000}}, {0x1F90, {0x1F28, 0x0399, 0x0000}},
    {0x1F91, {0x1F29, 0x0399, 0x0000}}, {0x1F92, {0x1F2A, 0x0399, 0x0000}},
    {0x1F93, {0x1F2B, 0x0399, 0x0000}}, {0x1F94, {0x1F2C, 0x0399, 0x0000}},
    {0x1F95, {0x1F2D, 0x0399, 0x0000}}, {0x1F96, {0x1F2E, 0x0399, 0x0000}},
    {0x1F97, {0x1F2F, 0x0399, 0x0000}}, {0x1F98, {0x1F28, 0x0399, 0x0000}},
    {0x1F99, {0x1F29, 0x0399, 0x0000}}, {0x1F9A, {0x1F2A, 0x0399, 0x0000}},
    {0x1F9B, {0x1F2B, 0x0399, 0x0000}}, {0x1F9C, {0x1F2C, 0x0399, 0x0000}},
    {0x1F9D, {0x1F2D, 0x0399, 0x0000}}, {0x1F9E, {0x1F2E, 0x0399, 0x0000}},
    {0x1F9F, {0x1F2F, 0x0399, 0x0000}}, {0x1FA0, {0x1F68, 0x0399, 0x0000}},
    {0x1FA1, {0x1F69, 0x0399, 0x0000}}, {0x1FA2, {0x1F6A, 0x0399, 0x0000}},
    {0x1FA3, {0x1F6B, 0x0399, 0x0000}}, {0x1FA4, {0x1F6C, 0x0399, 0x0000}},
    {0x1FA5, {0x1F6D, 0x0399, 0x0000}}, {0x1FA6, {0x1F6E, 0x0399, 0x0000}},
    {0x1FA7, {0x1F6F, 0x0399, 0x0000}}, {0x1FA8, {0x1F68, 0x0399, 0x0000}},
    {0x1FA9, {0x1F69, 0x0399, 0x0000}}, {0x1FAA, {0x1F6A, 0x0399, 0x0000}},
    {0x1FAB, {0x1F6B, 0x0399, 0x0000}}, {0x1FAC, {0x1F6C, 0x0399, 0x0000}},
    {0x1FAD, {0x1F6D, 0x0399, 0x0000}}, {0x1FAE, {0x1F6E, 0x0399, 0x0000}},
    {0x1FAF, {0x1F6F, 0x0399, 0x0000}}, {0x1FB2, {0x1FBA, 0x0399, 0x0000}},
    {0x1FB3, {0x0391, 0x0399, 0x0000}}, {0x1FB4, {0x0386, 0x0399, 0x0000}},
    {0x1FB6, {0x0391, 0x0342, 0x0000}}, {0x1FB7, {0x0391, 0x0342, 0x0399}},
    {0x1FBC, {0x0391, 0x0399, 0x0000}}, {0x1FC2, {0x1FCA, 0x0399, 0x0000}},
    {0x1FC3, {0x0397, 0x0399, 0x0000}}, {0x1FC4, {0x0389, 0x0399, 0x0000}},
    {0x1FC6, {0x0397, 0x0342, 0x0000}}, {0x1FC7, {0x0397, 0x0342, 0x0399}},
    {0x1FCC, {0x0397, 0x0399, 0x0000}}, {0x1FD2, {0x0399, 0x0308, 0x0300}},
    {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342, 0x0000}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}}, {0x1FE2, {0x03A5, 0x0308, 0x0300}},
    {0x1FE3, {0x03A5, 0x0308, 0x0301}}, {0x1FE4, {0x03A1, 0x0313, 0x0000}},
    {0x1FE6, {0x03A5, 0x0342, 0x0000}}, {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399, 0x0000}}, {0x1FF3, {0x03A9, 0x0399, 0x0000}},
    {0x1FF4, {0x038F, 0x0399, 0x0000}}, {0x1FF6, {0x03A9, 0x0342, 0x0000}},
    {0x1FF7, {0x03A9, 0x0342, 0x0399}}, {0x1FFC, {0x03A9, 0x0399, 0x0000}},
    {0xFB00, {0x0046, 0x0046, 0x0000}}, {0xFB01, {0x0046, 0x0049, 0x0000}},
    {0xFB02, {0x0046, 0x004C, 0x0000}}, {0xFB03, {0x0046, 0x0046, 0x0049}},
    {0xFB04, {0x0046, 0x0046, 0x004C}}, {0xFB05, {0x0053, 0x0054, 0x0000}},
    {0xFB06, {0x0053, 0x0054, 0x0000}}, {0xFB13, {0x0544, 0x0546, 0x0000}},
    {0xFB14, {0x0544, 0x0535, 0x0000}}, {0xFB15, {0x0544, 0x053B, 0x0000}},
    {0xFB16, {0x054E, 0x0546, 0x0000}}, {0xFB17, {0x0544, 0x053D, 0x0000}},
};

// Bisection that relies on the table being sorted by lo and free of overlaps; with overlapping
// ranges the one candidate checked below might not be the one that holds c.
template <std::size_t N>
bool in_ranges(const CodePointRange (&table)[N], char32_t c) noexcept
{
    // Finds the first range that begins after c, which leaves the range before it as the only one
    // that can contain c. For U+00B8 in CASE_IGNORABLE that is {0x00B7, 0x00B8}, a match; U+00B9
    // reaches the same range but lies past its hi.
    auto it = std::upper_bound(std::begin(table), std::end(table), c,
                               [](char32_t v, const CodePointRange& r) { return v < r.lo; });
    // The begin() test comes first because a c below the first lo has no preceding range, and
    // std::prev would step outside the table.
    return it != std::begin(table) && c <= std::prev(it)->hi;
}

bool is_case_ignorable(char32_t c) noexcept { return in_ranges(CASE_IGNORABLE, c); }
bool is_cased(char32_t c) noexcept { return in_ranges(CASED, c); }

// Returns a pointer into the constant table, or null when the simple one-to-one mapping applies.
// The pointer stays valid for the life of the program.
const SpecialCase* upper_special(char32_t c) noexcept
{
    auto it = std::lower_bound(std::begin(UPPER_SPECIAL), std::end(UPPER_SPECIAL), c,
                               [](const SpecialCase& s, char32_t v) { return s.cp < v; });
    // lower_bound gives the first entry not less than c, so equality still has to be checked;
    // U+00E0, for instance, lands on the entry for U+0149.
    return it != std::end(UPPER_SPECIAL) && it->cp == c ? it : nullptr;
}

// --- UTF-8 units ---------------------------------------------------------------
//
// A unit is either one well-formed UTF-8 sequence or one byte that is not
// part of one. Every byte that is not a continuation byte starts a unit, so
// units can be found from any such byte, forwards or backwards.

const unsigned char* bytes_of(std::string_view s) noexcept
{
    // Bytes are read as unsigned because plain char may be signed, and comparisons such as b >=
    // 0x80 would then fail for non-ASCII bytes.
    return reinterpret_cast<const unsigned char*>(s.data());
}

bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

struct SeqScan {
    // For an incomplete sequence this may exceed 1, but decode_unit and unit_len still step over
    // one byte then; only decode_utf8_replace consumes the whole length at once.
    std::size_t len; // bytes of the longest prefix that could still be completed (>= 1)
    bool complete;   // those bytes are a whole well-formed sequence
};

// Scans the sequence whose first byte is p[0] (not ASCII), reading at most
// `avail` bytes. An incomplete result's `len` is the maximal ill-formed
// subpart that decoding with replacement turns into one U+FFFD.
SeqScan scan_sequence(const unsigned char* p, std::size_t avail) noexcept
{
    const unsigned char b = p[0];
    std::size_t need = 0;
    // Only the second byte ever has a narrowed range. Overlong forms, surrogates and values above
    // U+10FFFF can all be told apart there, so later bytes need just the continuation test.
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII. They end in
    // the last branch, together with stray continuation bytes and F5 to FF.
    if (b >= 0xC2 && b <= 0xDF) {
        need = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 3;
        if (b == 0xE0)
            lo = 0xA0; // overlong below U+0800
        else if (b == 0xED)
            hi = 0x9F; // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 4;
        if (b == 0xF0)
            lo = 0x90; // overlong below U+10000
        else if (b == 0xF4)
            hi = 0x8F; // above U+10FFFF
    } else {
        return {1, false};
    }
    // Capping at avail keeps reads inside the buffer. A four-byte sequence cut after F0 9F 98
    // gives n = 3, and the result is {3, false}.
    const std::size_t n = std::min(need, avail);
    // n is tested first, so p[1] is not read when the lead byte is the last one available. A bad
    // second byte leaves only the lead in the ill-formed part: ED A0 gives {1, false}.
    if (n < 2 || p[1] < lo || p[1] > hi)
        return {1, false};
    std::size_t i = 2;
    while (i < n && is_continuation(p[i]))
        ++i;
    // i equals need only when all the continuation bytes were present. E2 82 AC gives {3, true},
    // while E2 82 followed by an ASCII letter gives {2, false}.
    return {i, i == need};
}

struct Unit {
    char32_t cp; // U+DC80..U+DCFF for a byte outside any well-formed sequence
    std::size_t len;
};

// Adding a byte of 0x80 or more gives U+DC80..U+DCFF, so 0xFF becomes U+DCFF. These values cannot
// collide with decoded text, because scan_sequence refuses encoded surrogates.
constexpr char32_t ESCAPE_BASE = 0xDC00;

bool is_escaped_byte(char32_t cp) noexcept { return cp >= 0xDC80 && cp <= 0xDCFF; }

// i must be below s.size() and at the start of a unit. The returned len is always at least 1, so
// loops that add it to their index make progress on malformed input too.
Unit decode_unit(std::string_view s, std::size_t i) noexcept
{
    const unsigned char* p = bytes_of(s) + i;
    if (p[0] < 0x80)
        return {p[0], 1};
    const SeqScan sc = scan_sequence(p, s.size() - i);
    // Only one byte is consumed even when a longer prefix looked promising. The bytes after it are
    // then decoded as units of their own, so each malformed byte keeps its own code point.
    if (!sc.complete)
        return {ESCAPE_BASE + p[0], 1};
    switch (sc.len) {
    case 2:
        return {char32_t(p[0] & 0x1F) << 6 | char32_t(p[1] & 0x3F), 2};
    case 3:
        // The lead byte contributes its low four bits and each continuation byte six. For E2 82 AC
        // that is 2 << 12, 2 << 6 and 0x2C, together U+20AC.
        return {char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | char32_t(p[2] & 0x3F), 3};
    default:
        return {char32_t(p[0] & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 |
                    char32_t(p[2] & 0x3F) << 6 | char32_t(p[3] & 0x3F),
                4};
    }
}

// Must agree with the len that decode_unit returns, since IntTextCursor peeks with one and
// advances with the other. It spares callers that only count or skip the work of building the code
// point.
std::size_t unit_len(std::string_view s, std::size_t i) noexcept
{
    const unsigned char* p = bytes_of(s) + i;
    if (p[0] < 0x80)
        return 1;
    const SeqScan sc = scan_sequence(p, s.size() - i);
    return sc.complete ? sc.len : 1;
}

// Start of the unit that ends at `end`, which must be a unit boundary > 0.
std::size_t unit_start_before(std::string_view s, std::size_t end) noexcept
{
    const unsigned char* p = bytes_of(s);
    // A byte that is not a continuation byte starts a unit, so when it is also the last byte
    // before end it is a whole unit by itself.
    const std::size_t last = end - 1;
    if (!is_continuation(p[last]))
        return last;
    // A sequence has at most four bytes, so its lead cannot lie further back than end - 4. The
    // bound keeps the backward walk constant even in a long run of stray continuation bytes.
    const std::size_t floor = end >= 4 ? end - 4 : 0;
    std::size_t i = last;
    while (i > floor && is_continuation(p[i]))
        --i;
    // The walk found no lead byte within reach, so the last byte belongs to no sequence and forms
    // a unit alone.
    if (is_continuation(p[i]))
        return last;
    const SeqScan sc = scan_sequence(p + i, end - i);
    // The sequence must end exactly at end. For C3 A9 it does and the unit starts at C3; for C3 A9
    // A9 the sequence covers only two of the three bytes, so the last A9 is a unit of its own.
    return sc.complete && sc.len == end - i ? i : last;
}


// Includes the separators 0x1C to 0x1F, which Python's str.isspace accepts although C's isspace
// does not in the default locale.
bool is_ascii_space(unsigned char b) noexcept { return (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20); }

// --- Stripping -------------------------------------------------------------------

// A set of code points to strip, with a bitmap for ASCII.
class CharSet {
public:
    // Decodes chars into single code points, so a multi-byte character is stripped as a whole and
    // never byte by byte. A malformed byte in chars is stored as its escaped value and matches the
    // same malformed byte in the text. Duplicates do no harm.
    explicit CharSet(std::string_view chars)
    {
        for (std::size_t i = 0; i < chars.size();) {
            const Unit u = decode_unit(chars, i);
            if (u.cp < 0x80)
                ascii_[u.cp] = true;
            else
                others_.push_back(u.cp);
            i += u.len;
        }
    }
    bool contains(char32_t c) const noexcept
    {
        if (c < 0x80)
            return ascii_[c];
        return std::find(others_.begin(), others_.end(), c) != others_.end();
    }

private:
    // Must start out all false, since the constructor sets only the entries it meets. Code points
    // from 0x80 up go to others_, which is searched linearly.
    bool ascii_[0x80] = {};
    std::vector<char32_t> others_;
};

// Returns the byte offset of the first unit that pred rejects, or s.size() when it accepts
// everything. s must start at a unit boundary.
template <class Pred>
std::size_t strip_front(std::string_view s, const Pred& pred) noexcept
{
    std::size_t i = 0;
    while (i < s.size()) {
        const Unit u = decode_unit(s, i);
        if (!pred(u.cp))
            break;
        i += u.len;
    }
    return i;
}

// Counterpart of strip_front that walks backwards and returns the byte offset just past the last
// unit kept. It never goes below floor, which must itself be a unit boundary.
template <class Pred>
std::size_t strip_back(std::string_view s, std::size_t floor, const Pred& pred) noexcept
{
    std::size_t end = s.size();
    while (end > floor) {
        const std::size_t start = unit_start_before(s, end);
        if (!pred(decode_unit(s, start).cp))
            break;
        end = start;
    }
    return end;
}

// --- Case mapping ----------------------------------------------------------------

// A capital sigma becomes final when a cased character precedes it and none
// follows it, looking through case-ignorable characters on both sides.
bool is_final_sigma(std::string_view s, std::size_t pos, std::size_t len) noexcept
{
    bool cased_before = false;
    // Looks backwards through the source text, not the output. The nearest character that is not
    // case-ignorable decides alone; at the start of the text cased_before stays false, so a lone
    // sigma is not final.
    for (std::size_t j = pos; j > 0;) {
        const std::size_t start = unit_start_before(s, j);
        const char32_t c = decode_unit(s, start).cp;
        if (!is_case_ignorable(c)) {
            cased_before = is_cased(c);
            break;
        }
        j = start;
    }
    if (!cased_before)
        return false;
    // Starts past the sigma itself. An escaped malformed byte is in neither table, so it ends the
    // search as an uncased character, just as a space does.
    for (std::size_t j = pos + len; j < s.size();) {
        const Unit u = decode_unit(s, j);
        if (!is_case_ignorable(u.cp))
            return !is_cased(u.cp);
        j += u.len;
    }
    // Nothing but case-ignorable characters follows up to the end of the text, so no cased
    // character does and the sigma is final.
    return true;
}

enum class CaseTarget { Lower, Upper };

// Runs of ASCII are mapped in a tight loop and everything else unit by unit. Malformed bytes are
// copied unchanged, so they survive a case change. The output can have a different byte length
// from the input, so offsets into s don't carry over to the result.
std::string map_case(std::string_view s, CaseTarget target)
{
    std::string out;
    // Only a first estimate: mappings such as U+0390 to three code points can make the result
    // longer, and the string then grows by itself.
    out.reserve(s.size());
    const unsigned char* p = bytes_of(s);
    // ASCII letters differ from their other case in bit 0x20 only.
    const unsigned char first = target == CaseTarget::Lower ? 'A' : 'a';
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            std::size_t run_end = i + 1;
            while (run_end < s.size() && p[run_end] < 0x80)
                ++run_end;
            const std::size_t at = out.size();
            // Extends the output once for the whole run and fills it through a raw pointer, which
            // avoids a capacity check per byte. dst must be taken after the resize, since that may
            // move the buffer.
            out.resize(at + (run_end - i));
            char* dst = out.data() + at;
            for (; i < run_end; ++i, ++dst) {
                const unsigned char c = p[i];
                *dst = static_cast<char>(static_cast<unsigned char>(c - first) < 26 ? c ^ 0x20 : c);
            }
            // The inner loop has already moved i to run_end, so the unit step at the bottom of the
            // loop must be skipped.
            continue;
        }
        const Unit u = decode_unit(s, i);
        // The raw byte is written back instead of the code point; append_utf8 would turn the
        // escaped value into a three-byte surrogate encoding and change the data.
        if (is_escaped_byte(u.cp)) {
            out.push_back(static_cast<char>(b));
        } else if (target == CaseTarget::Lower) {
            // The one lower-case mapping that depends on context. A sigma at the end of a word
            // becomes U+03C2 and any other becomes U+03C3.
            if (u.cp == 0x03A3) {
                append_utf8(out, is_final_sigma(s, i, u.len) ? 0x03C2 : 0x03C3);
            } else if (u.cp == 0x0130) {
                // U+0130 lowers to two code points, a plain i and the combining dot U+0307, whose
                // UTF-8 bytes are CC 87.
                out += "i\xCC\x87";
            } else {
                append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(u.cp))));
            }
        } else if (const SpecialCase* sc = upper_special(u.cp)) {
            for (char32_t c : sc->to)
                if (c != 0)
                    append_utf8(out, c);
        } else {
            append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(u.cp))));
        }
        i += u.len;
    }
    return out;
}

// Bytes that may begin a line boundary: \n \v \f \r, \x1c-\x1e, and the lead
// bytes of U+0085 (C2 85) and U+2028/U+2029 (E2 80 A8/A9).
constexpr bool may_start_line_break(unsigned char b) noexcept
{
    // A cheap filter that lets splitlines pass over ordinary bytes. C2 and E2 also begin many
    // other characters, so a hit still has to be confirmed by line_break_len.
    return (b >= 0x0A && b <= 0x0D) || (b >= 0x1C && b <= 0x1E) || b == 0xC2 || b == 0xE2;
}

// Length of the line boundary at s[i], 0 if there is none.
std::size_t line_break_len(std::string_view s, std::size_t i) noexcept
{
    const unsigned char* p = bytes_of(s);
    const std::size_t rest = s.size() - i;
    // The default branch reports a one-byte break, so call this only for a byte that
    // may_start_line_break accepts; an ordinary letter would be counted as a line boundary.
    switch (p[i]) {
    case '\r':
        // CR followed by LF is a single boundary of two bytes. Counting them separately would add
        // an empty line after each CRLF.
        return rest >= 2 && p[i + 1] == '\n' ? 2 : 1;
    case 0xC2:
        return rest >= 2 && p[i + 1] == 0x85 ? 2 : 0;
    case 0xE2:
        return rest >= 3 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9) ? 3 : 0;
    default:
        return 1;
    }
}

char hex_digit(unsigned v) noexcept { return "0123456789abcdef"[v & 0xF]; }

void append_hex_escape(std::string& out, char kind, char32_t c, int digits)
{
    out.push_back('\\');
    out.push_back(kind);
    // Writes the highest hex digit first and pads with zeros to exactly `digits` places. For
    // U+DCFF with 4 digits the shifts 12, 8, 4 and 0 give dcff; hex_digit masks off the higher
    // bits.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out.push_back(hex_digit(static_cast<unsigned>(c >> shift)));
}

// --- Integer text ------------------------------------------------------------------

// Value of a decimal digit of any script, or -1. Decimal digits are encoded
// in runs of ten from 0 to 9, and adjacent runs follow each other directly,
// so the value is the distance from the start of the maximal run modulo ten.
int decimal_value(char32_t c) noexcept
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    // ASCII was settled above, so the category lookup runs only for other characters. Characters
    // that merely look numeric, such as superscripts or fractions, are not in category Nd and give
    // -1.
    if (c < 0x80 || utf8proc_category(static_cast<utf8proc_int32_t>(c)) != UTF8PROC_CATEGORY_ND)
        return -1;
    char32_t start = c;
    // U+0665 walks back to U+0660 and gives 5. The modulo matters where several runs touch:
    // U+1D7D9 walks back to U+1D7CE, a distance of 11, which gives 1.
    while (start > 0 && utf8proc_category(static_cast<utf8proc_int32_t>(start - 1)) == UTF8PROC_CATEGORY_ND)
        --start;
    return static_cast<int>((c - start) % 10);
}

// The text the integer parser reads: every non-ASCII white space character
// reads as ' ', every non-ASCII decimal digit as its ASCII digit and every
// other non-ASCII character as '?'. ASCII stays as it is, so \x1c-\x1f,
// white space to is_space, do not count as white space here.
class IntTextCursor {
public:
    explicit IntTextCursor(std::string_view s) noexcept : s_(s) {}
    bool at_end() const noexcept { return i_ >= s_.size(); }
    // Call only when at_end() is false, since it reads the byte at i_ unchecked. It decodes afresh
    // on each call and does not move the cursor.
    char peek() const noexcept
    {
        const unsigned char b = bytes_of(s_)[i_];
        if (b < 0x80)
            return static_cast<char>(b);
        const Unit u = decode_unit(s_, i_);
        if (is_space(u.cp))
            return ' ';
        const int d = decimal_value(u.cp);
        // The '?' stands for any character that has no meaning in a number; parse_int_text accepts
        // it nowhere, so the text is rejected.
        return d >= 0 ? static_cast<char>('0' + d) : '?';
    }
    void advance() noexcept { i_ += unit_len(s_, i_); }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

bool is_int_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The limit is also spelled out as 4300 in the message of throw_int_error, so the two have to
// change together.
constexpr std::size_t INT_MAX_STR_DIGITS = 4300;

enum class IntParseError { None, Invalid, TooManyDigits, OutOfRange };

struct IntParse {
    std::int64_t value = 0;
    IntParseError error = IntParseError::None;
    // Counts every digit, leading zeros included and underscores excluded. It is checked against
    // the digit limit and quoted in the error message.
    std::size_t digits = 0;
};

// Accepts white space, an optional sign, digits with single underscores between them, and white
// space again. " -1_0 " counts 2 digits, builds magnitude 10 and gives -10. It reports failures in
// `error` instead of throwing, which lets py_int_or_none be noexcept; value is meaningful only
// when error is None.
IntParse parse_int_text(std::string_view text) noexcept
{
    IntParse r;
    IntTextCursor cur(text);
    while (!cur.at_end() && is_int_space(cur.peek()))
        cur.advance();
    bool negative = false;
    if (!cur.at_end() && (cur.peek() == '+' || cur.peek() == '-')) {
        negative = cur.peek() == '-';
        cur.advance();
    }
    // Requires a digit straight after the sign, which rejects empty text, a lone sign, "- 1" and a
    // leading underscore. The loop below can therefore count on at least one digit.
    if (cur.at_end() || cur.peek() < '0' || cur.peek() > '9') {
        r.error = IntParseError::Invalid;
        return r;
    }
    std::uint64_t magnitude = 0;
    bool too_big = false;
    char prev = 0;
    for (; !cur.at_end(); cur.advance()) {
        const char c = cur.peek();
        if (c >= '0' && c <= '9') {
            ++r.digits;
            const auto d = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, so the unsigned arithmetic never wraps. With magnitude
            // 1844674407370955161 a next digit 5 gives exactly the uint64 maximum and is accepted,
            // while 6 sets too_big. The loop goes on after that, because the full digit count is
            // still needed.
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                too_big = true;
            else
                magnitude = magnitude * 10 + d;
        } else if (c != '_' || prev == '_') {
            break;
        }
        prev = c;
    }
    // An underscore must stand between two digits.
    if (prev == '_') {
        r.error = IntParseError::Invalid;
        return r;
    }
    // Too many digits is the error even when something invalid follows them.
    if (r.digits > INT_MAX_STR_DIGITS) {
        r.error = IntParseError::TooManyDigits;
        return r;
    }
    while (!cur.at_end() && is_int_space(cur.peek()))
        cur.advance();
    // Something other than white space is left, as in "12x" or "1 2". This is checked before the
    // range, so a huge number followed by junk is reported as invalid and not as out of range.
    if (!cur.at_end()) {
        r.error = IntParseError::Invalid;
        return r;
    }
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A negative number may have one more unit of magnitude, because int64 reaches down to
    // -9223372036854775808 but only up to 9223372036854775807.
    if (too_big || magnitude > max + (negative ? 1 : 0)) {
        r.error = IntParseError::OutOfRange;
        return r;
    }
    // Negating in unsigned arithmetic avoids signed overflow for the lowest value: 0 - 2^63 wraps
    // to 2^63, which converts to the int64 minimum.
    r.value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return r;
}

// The text an int() error message names: its quoted literal form cut to
// 200 code points, closing quote included only when it fits.
std::string short_repr(std::string_view text) { return cp_truncate(py_repr(text), 200); }

// Turns a parse error into the matching exception. Call it only after a failed parse, since the
// default branch throws for whatever code the two cases above do not name.
[[noreturn]] void throw_int_error(std::string_view text, const IntParse& r)
{
    switch (r.error) {
    case IntParseError::TooManyDigits:
        throw PyValueError("Exceeds the limit (4300 digits) for integer string conversion: value has " +
                           std::to_string(r.digits) +
                           " digits; use sys.set_int_max_str_digits() to increase the limit");
    case IntParseError::OutOfRange:
        throw PyOverflowError("int() with base 10: " + short_repr(text) +
                              " is outside the signed 64-bit range");
    default:
        throw PyValueError("invalid literal for int() with base 10: " + short_repr(text));
    }
}

constexpr double TWO_POW_63 = 9223372036854775808.0;

bool double_fits_int64(double truncated) noexcept
{
    // The upper bound is exclusive because the int64 maximum has no exact double; the nearest one
    // is 2^63, which is already out of range. -2^63 is exact and allowed. NaN and both infinities
    // fail the test as well.
    return truncated >= -TWO_POW_63 && truncated < TWO_POW_63;
}

std::string double_text(double d)
{
    char buf[64];
    // Without a precision argument to_chars writes the shortest text that reads back as the same
    // double, which fits easily in 64 characters. It adds no terminator, so the string is built
    // from the returned end pointer.
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, res.ptr);
}

} // namespace

void append_utf8(std::string& out, char32_t c)
{
    // Each branch picks the shortest encoding: the lead byte holds the highest bits and each later
    // byte six more. U+20AC gives E2 82 AC. c is not checked, so the caller must pass a value no
    // greater than U+10FFFF.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// --- Character classes -------------------------------------------------------

bool is_space(char32_t c) noexcept
{
    if (c < 0x80)
        return is_ascii_space(static_cast<unsigned char>(c));
    // Covers the non-ASCII white space characters outside the U+2000..U+200A block, which the
    // default branch handles. The zero-width space U+200B is not white space here, so stripping
    // leaves it in place.
    switch (c) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Looks at the first character only: an underscore, a letter, or a number of category Nd, Nl or
// No. Unlike the unit-based functions it decodes with utf8proc_iterate, which returns an error
// code for malformed bytes, so such text answers false, as does empty text.
bool starts_with_py_word_char(std::string_view text) noexcept
{
    if (text.empty())
        return false;
    utf8proc_int32_t cp = 0;
    if (utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                         static_cast<utf8proc_ssize_t>(text.size()), &cp) <= 0)
        return false;
    if (cp == '_')
        return true;
    switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
        return true;
    default:
        return false;
    }
}

// Decides which characters py_repr writes as they are. The ASCII space counts as printable, but
// every other space character is escaped, as are controls, format characters, surrogates, private
// use and unassigned code points.
bool is_printable(char32_t c) noexcept
{
    if (c < 0x80)
        return c >= 0x20 && c < 0x7F;
    if (c > 0x10FFFF)
        return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
        return false;
    default:
        return true;
    }
}

// --- Stripping ---------------------------------------------------------------

std::string_view lstrip_view(std::string_view s) noexcept
{
    const unsigned char* p = bytes_of(s);
    std::size_t i = 0;
    // Handles the common ASCII case without decoding. A non-ASCII byte ends the loop and passes
    // the rest to strip_front, which also copes with ASCII spaces that come after it.
    while (i < s.size() && p[i] < 0x80 && is_ascii_space(p[i]))
        ++i;
    if (i < s.size() && p[i] >= 0x80)
        i += strip_front(s.substr(i), is_space);
    return s.substr(i);
}

std::string_view rstrip_view(std::string_view s) noexcept
{
    const unsigned char* p = bytes_of(s);
    std::size_t end = s.size();
    // An ASCII byte is a unit by itself, so end stays on a unit boundary, which strip_back needs
    // when the loop stops at a non-ASCII byte.
    while (end > 0 && p[end - 1] < 0x80 && is_ascii_space(p[end - 1]))
        --end;
    if (end > 0 && p[end - 1] >= 0x80)
        end = strip_back(s.substr(0, end), 0, is_space);
    return s.substr(0, end);
}

// The result, like that of the two functions it uses, points into the caller's buffer and must not
// outlive it. Text made up of white space alone gives an empty view.
std::string_view strip_view(std::string_view s) noexcept { return rstrip_view(lstrip_view(s)); }

std::string strip(std::string_view s) { return std::string(strip_view(s)); }
std::string lstrip(std::string_view s) { return std::string(lstrip_view(s)); }
std::string rstrip(std::string_view s) { return std::string(rstrip_view(s)); }

std::string strip(std::string_view s, std::string_view chars)
{
    const CharSet set(chars);
    auto pred = [&set](char32_t c) { return set.contains(c); };
    // begin serves as the floor for the backward pass. When every character is in the set, begin
    // equals s.size(), strip_back stops at once, and end - begin is 0 instead of wrapping around.
    const std::size_t begin = strip_front(s, pred);
    const std::size_t end = strip_back(s, begin, pred);
    return std::string(s.substr(begin, end - begin));
}

std::string lstrip(std::string_view s, std::string_view chars)
{
    const CharSet set(chars);
    return std::string(s.substr(strip_front(s, [&set](char32_t c) { return set.contains(c); })));
}

std::string rstrip(std::string_view s, std::string_view chars)
{
    const CharSet set(chars);
    return std::string(s.substr(0, strip_back(s, 0, [&set](char32_t c) { return set.contains(c); })));
}

// --- Case mapping ------------------------------------------------------------

std::string lower(std::string_view s) { return map_case(s, CaseTarget::Lower); }
std::string upper(std::string_view s) { return map_case(s, CaseTarget::Upper); }

// --- Lines -------------------------------------------------------------------

std::vector<std::string> splitlines(std::string_view s, KeepEnds keep)
{
    // Empty text gives no lines, and a boundary at the very end does not open another empty line:
    // "a\r\nb\n" gives "a" and "b", or "a\r\n" and "b\n" with KeepEnds::Yes. Two line feeds alone
    // give two empty lines.
    std::vector<std::string> lines;
    const unsigned char* p = bytes_of(s);
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t line_start = i;
        // Must be reset for each line. The last line may end without a boundary, and a value left
        // from the line before would push i past the end of the text.
        std::size_t brk = 0;
        while (i < s.size()) {
            if (may_start_line_break(p[i]) && (brk = line_break_len(s, i)) != 0)
                break;
            // Single-byte steps are enough here: the lead bytes C2 and E2 cannot occur as
            // continuation bytes, so no boundary is found in the middle of a well-formed
            // character.
            ++i;
        }
        std::size_t line_end = i;
        i += brk;
        if (keep == KeepEnds::Yes)
            line_end = i;
        lines.emplace_back(s.substr(line_start, line_end - line_start));
    }
    return lines;
}

// --- Code points ---------------------------------------------------------------

std::size_t cp_len(std::string_view s) noexcept
{
    const unsigned char* p = bytes_of(s);
    std::size_t n = 0;
    // n grows once per unit, so each malformed byte counts as one code point, in line with
    // cp_prefix_bytes and cp_slice.
    for (std::size_t i = 0; i < s.size(); ++n)
        i += p[i] < 0x80 ? 1 : unit_len(s, i);
    return n;
}

// Byte length of the first n_cp code points. When the text has fewer, the result is s.size(), so
// callers can pass it to substr without a check of their own. For a two-byte letter followed by
// '!', n_cp = 1 gives 2.
std::size_t cp_prefix_bytes(std::string_view s, std::size_t n_cp) noexcept
{
    const unsigned char* p = bytes_of(s);
    std::size_t i = 0;
    for (; n_cp > 0 && i < s.size(); --n_cp)
        i += p[i] < 0x80 ? 1 : unit_len(s, i);
    return i;
}

std::string cp_slice(std::string_view s, std::ptrdiff_t start, std::optional<std::ptrdiff_t> stop)
{
    // The full count costs a pass over the text, so it is made only when a negative index has to
    // be resolved from the end.
    if (start < 0 || (stop && *stop < 0)) {
        const auto len = static_cast<std::ptrdiff_t>(cp_len(s));
        // With three code points, -2 becomes 1, while -5 would become -2 and is clamped to 0, as
        // in a Python slice.
        if (start < 0)
            start = std::max<std::ptrdiff_t>(start + len, 0);
        if (stop && *stop < 0)
            stop = std::max<std::ptrdiff_t>(*stop + len, 0);
    }
    // Must come after negative indices are resolved. It also ensures that *stop - start is
    // positive before it is converted to an unsigned count below.
    if (stop && *stop <= start)
        return {};
    const std::size_t begin = cp_prefix_bytes(s, static_cast<std::size_t>(start));
    const std::string_view rest = s.substr(begin);
    if (!stop)
        return std::string(rest);
    // The second count runs over the rest of the text only, so the prefix is not walked twice. A
    // stop beyond the end simply takes all that remains.
    return std::string(rest.substr(0, cp_prefix_bytes(rest, static_cast<std::size_t>(*stop - start))));
}

std::string cp_truncate(std::string_view s, std::size_t max_cp)
{
    return std::string(s.substr(0, cp_prefix_bytes(s, max_cp)));
}

// Largest cut of at most max_bytes that does not split a well-formed character. For 61 E2 82 AC
// and a limit of 3, the cut would fall before AC; the lead at offset 1 starts a sequence reaching
// to 4, so the result is 1.
std::size_t utf8_safe_cut(std::string_view s, std::size_t max_bytes) noexcept
{
    if (max_bytes >= s.size())
        return s.size();
    const unsigned char* p = bytes_of(s);
    const std::size_t cut = max_bytes;
    if (!is_continuation(p[cut]))
        return cut;
    // p[cut] continues a sequence only if a lead byte at most three bytes
    // back starts a well-formed sequence that reaches past `cut`.
    const std::size_t floor = cut >= 3 ? cut - 3 : 0;
    std::size_t i = cut;
    while (i > floor && is_continuation(p[i]))
        --i;
    if (is_continuation(p[i]))
        return cut;
    // The scan may read beyond cut, up to the end of s, because it has to see the whole sequence
    // to know whether it is well formed. A broken sequence may be cut anywhere, since its bytes
    // are separate units.
    const SeqScan sc = scan_sequence(p + i, s.size() - i);
    return sc.complete && i + sc.len > cut ? i : cut;
}

// --- Decoding ------------------------------------------------------------------

bool is_valid_utf8(std::string_view bytes) noexcept
{
    const unsigned char* p = bytes_of(bytes);
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (n - i >= 8) {
            std::uint64_t word;
            // memcpy makes the read valid at any alignment. The mask picks the top bit of each of
            // the eight bytes, so the test works the same in either byte order, and a zero result
            // means eight ASCII bytes can be skipped together.
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const SeqScan sc = scan_sequence(p + i, n - i);
        if (!sc.complete)
            return false;
        i += sc.len;
    }
    return true;
}

std::string decode_utf8_replace(std::string_view bytes)
{
    // The other overload needs somewhere to record replacements; this one throws the list away.
    std::vector<Utf8Replacement> ignored;
    return decode_utf8_replace(bytes, ignored);
}

// Clears the caller's list first, so it describes this call alone and is empty when the input was
// already valid.
std::string decode_utf8_replace(std::string_view bytes, std::vector<Utf8Replacement>& replacements)
{
    replacements.clear();
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    const unsigned char* p = bytes_of(bytes);
    for (std::size_t i = 0; i < bytes.size();) {
        if (p[i] < 0x80) {
            out.push_back(static_cast<char>(p[i]));
            ++i;
            continue;
        }
        const SeqScan sc = scan_sequence(p + i, bytes.size() - i);
        if (sc.complete) {
            out.append(bytes.substr(i, sc.len));
        } else {
            // Has to run before the append, so that out.size() is the offset of the U+FFFD in the
            // output. The second value is the number of input bytes it stands for: 61 E2 82 62
            // records offset 1 and length 2.
            replacements.push_back({out.size(), sc.len});
            out += "\xEF\xBF\xBD";
        }
        // Advances by the whole ill-formed prefix, so a truncated character yields one U+FFFD, not
        // one for each byte as the unit-based functions would count it.
        i += sc.len;
    }
    return out;
}

// --- Quoting -------------------------------------------------------------------

std::string py_repr(std::string_view s, Surrogates surrogates)
{
    const bool has_single = s.find('\'') != std::string_view::npos;
    // Double quotes are used only when the text holds a single quote and no double quote. When
    // both occur the quote is single, and the single quotes inside are escaped.
    const char quote = has_single && s.find('"') == std::string_view::npos ? '"' : '\'';
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back(quote);
    for (std::size_t i = 0; i < s.size();) {
        Unit u = decode_unit(s, i);
        if (surrogates == Surrogates::AsCodePoints && u.len == 1 && i + 2 < s.size() &&
            bytes_of(s)[i] == 0xED && (bytes_of(s)[i + 1] & 0xE0) == 0xA0 &&
            (bytes_of(s)[i + 2] & 0xC0) == 0x80)
            u = {0xD000 | char32_t(bytes_of(s)[i + 1] & 0x3F) << 6 | char32_t(bytes_of(s)[i + 2] & 0x3F), 3};
        const char32_t c = u.cp;
        if (c < 0x80) {
            if (c == static_cast<char32_t>(quote) || c == '\\') {
                out.push_back('\\');
                out.push_back(static_cast<char>(c));
            } else if (c == '\t') {
                out += "\\t";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c < 0x20 || c == 0x7F) {
                append_hex_escape(out, 'x', c, 2);
            } else {
                out.push_back(static_cast<char>(c));
            }
        } else if (is_printable(c)) {
            out.append(s.substr(i, u.len));
        } else if (c <= 0xFF) {
            append_hex_escape(out, 'x', c, 2);
        } else if (c <= 0xFFFF) {
            append_hex_escape(out, 'u', c, 4);
        } else {
            append_hex_escape(out, 'U', c, 8);
        }
        i += u.len;
    }
    out.push_back(quote);
    return out;
}

// Follows Python's shlex.quote: text made only of the listed ASCII characters is returned as it
// is, and anything else is put in single quotes.
std::string shlex_quote(std::string_view s)
{
    // Without this, all_of would be true for empty text and the argument would vanish from the
    // command line instead of being passed as an empty one.
    if (s.empty())
        return "''";
    auto safe = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
    };
    // Works on bytes, not characters. The bytes of non-ASCII text fall outside the listed ranges,
    // so such text is quoted.
    if (std::all_of(s.begin(), s.end(), safe))
        return std::string(s);
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('\'');
    for (char c : s) {
        if (c == '\'')
            out += "'\"'\"'";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// --- Truth, text form and integer value of JSON values ----------------------------

namespace {

// Text form of a value inside a container, where strings are quoted. It calls itself for arrays
// and objects, one stack level per nesting level, and leaves the scalars to py_str.
void append_repr(std::string& out, const boost::json::value& v)
{
    if (const auto* s = v.if_string()) {
        out += py_repr(*s, Surrogates::AsCodePoints);
    } else if (const auto* a = v.if_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : *a) {
            if (!first)
                out += ", ";
            first = false;
            append_repr(out, item);
        }
        out += ']';
    } else if (const auto* o = v.if_object()) {
        out += '{';
        bool first = true;
        for (const auto& member : *o) {
            if (!first)
                out += ", ";
            first = false;
            out += py_repr(member.key(), Surrogates::AsCodePoints);
            out += ": ";
            append_repr(out, member.value());
        }
        out += '}';
    } else {
        // Only null, booleans and numbers get here. py_str handles these itself and does not call
        // back, so the mutual recursion ends.
        out += py_str(v);
    }
}

} // namespace

// A string at the top level comes back unquoted, while strings inside an array or object are
// quoted: the value "a" gives a, but an array holding it gives ['a'].
std::string py_str(const boost::json::value& v)
{
    switch (v.kind()) {
    case boost::json::kind::null:
        return "None";
    case boost::json::kind::bool_:
        return v.get_bool() ? "True" : "False";
    case boost::json::kind::int64:
        return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
        return std::to_string(v.get_uint64());
    case boost::json::kind::double_:
        return py_float_repr(v.get_double());
    case boost::json::kind::string:
        return std::string(v.get_string());
    case boost::json::kind::array:
    case boost::json::kind::object:
        break;
    }
    std::string out;
    append_repr(out, v);
    return out;
}

// Gives empty text for a null pointer and for any falsy value, so 0, false and an empty array
// yield an empty string and not "0", "False" or "[]".
std::string text_or_empty(const boost::json::value* v)
{
    if (v == nullptr || !py_truthy(*v))
        return {};
    return py_str(*v);
}

// Containers and strings are true when they are not empty, whatever they hold: the string "0" and
// an array with a single null are both true.
bool py_truthy(const boost::json::value& v) noexcept
{
    switch (v.kind()) {
    case boost::json::kind::null:
        return false;
    case boost::json::kind::bool_:
        return v.get_bool();
    case boost::json::kind::int64:
        return v.get_int64() != 0;
    case boost::json::kind::uint64:
        return v.get_uint64() != 0;
    case boost::json::kind::double_:
        return v.get_double() != 0.0; // NaN compares unequal, so it is true
    case boost::json::kind::string:
        return !v.get_string().empty();
    case boost::json::kind::array:
        return !v.get_array().empty();
    case boost::json::kind::object:
        return !v.get_object().empty();
    }
    return false;
}

std::int64_t py_int_from_str(std::string_view text)
{
    const IntParse r = parse_int_text(text);
    if (r.error != IntParseError::None)
        throw_int_error(text, r);
    return r.value;
}

// Converts like Python's int(), but the result must fit in 64 signed bits, otherwise
// PyOverflowError is thrown. Null, arrays and objects throw PyTypeError, and text that is not a
// number throws PyValueError.
std::int64_t py_int(const boost::json::value& v)
{
    constexpr std::string_view type_error =
        "int() argument must be a string, a bytes-like object or a real number, not ";
    switch (v.kind()) {
    case boost::json::kind::int64:
        return v.get_int64();
    case boost::json::kind::uint64:
        // The comparison is made in unsigned arithmetic before the cast, since a value above the
        // int64 maximum would turn negative.
        if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw PyOverflowError("int() of " + std::to_string(v.get_uint64()) +
                                  ": outside the signed 64-bit range");
        return static_cast<std::int64_t>(v.get_uint64());
    case boost::json::kind::bool_:
        return v.get_bool() ? 1 : 0;
    case boost::json::kind::double_: {
        const double d = v.get_double();
        // NaN and infinity are sorted out first to get their own messages; the range test further
        // down would otherwise report both as out of range.
        if (std::isnan(d))
            throw PyValueError("cannot convert float NaN to integer");
        if (std::isinf(d))
            throw PyOverflowError("cannot convert float infinity to integer");
        // Truncates toward zero, so -3.9 gives -3. The range is tested on the truncated value
        // because converting a double that does not fit is undefined behaviour.
        const double t = std::trunc(d);
        if (!double_fits_int64(t))
            throw PyOverflowError("int() of " + double_text(d) + ": outside the signed 64-bit range");
        return static_cast<std::int64_t>(t);
    }
    case boost::json::kind::string:
        return py_int_from_str(v.get_string());
    case boost::json::kind::null:
        throw PyTypeError(std::string(type_error) + "'NoneType'");
    case boost::json::kind::array:
        throw PyTypeError(std::string(type_error) + "'list'");
    case boost::json::kind::object:
        throw PyTypeError(std::string(type_error) + "'dict'");
    }
    throw PyTypeError(std::string(type_error) + "'object'");
}

// Same conversions as py_int, with an empty result wherever py_int would throw. It works from
// parse_int_text directly instead of catching exceptions, so rules changed in py_int have to be
// changed here as well.
std::optional<std::int64_t> py_int_or_none(const boost::json::value& v) noexcept
{
    switch (v.kind()) {
    case boost::json::kind::int64:
        return v.get_int64();
    case boost::json::kind::uint64:
        if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(v.get_uint64());
    case boost::json::kind::bool_:
        return v.get_bool() ? 1 : 0;
    case boost::json::kind::double_: {
        const double t = std::trunc(v.get_double());
        // Infinity needs no test of its own, as it fails the range check.
        if (std::isnan(t) || !double_fits_int64(t))
            return std::nullopt;
        return static_cast<std::int64_t>(t);
    }
    case boost::json::kind::string: {
        const IntParse r = parse_int_text(v.get_string());
        if (r.error != IntParseError::None)
            return std::nullopt;
        return r.value;
    }
    default:
        return std::nullopt;
    }
}

namespace {

// Callers pass the text as it was before stripping, so the message shows the input with its white
// space.
[[noreturn]] void float_text_error(std::string_view text)
{
    throw common::PyValueError("could not convert string to float: " + common::py_repr(text));
}

double py_float_text(std::string_view original)
{
    std::string_view text = common::strip_view(original);
    std::string_view body = text;
    bool negative = false;
    // Removes one sign at most. A second one, as in "+-1", stays in body and is rejected by the
    // loop.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // The special words are matched without regard to case and before the digit loop, which would
    // reject their letters. The sign has already been removed, so "-Infinity" works too.
    const std::string lowered = common::lower(body);
    if (lowered == "inf" || lowered == "infinity")
        return negative ? -HUGE_VAL : HUGE_VAL;
    if (lowered == "nan")
        return std::nan("");
    // Digits with single underscores between digits, an optional fraction
    // and an optional exponent; at least one digit in the mantissa.
    std::string clean;
    bool mantissa_digit = false;
    bool seen_dot = false;
    bool seen_exp = false;
    bool exp_digit = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (is_ascii_digit(c)) {
            (seen_exp ? exp_digit : mantissa_digit) = true;
            clean += c;
        } else if (c == '_') {
            // Both neighbours in the original text must be digits, which allows "1_000" and
            // "1e1_0" but rejects "1_.5" and "1e_5". The index tests come first to keep body[i -
            // 1] and body[i + 1] in range. The underscore is not copied to clean.
            if (i == 0 || i + 1 >= body.size() || !is_ascii_digit(body[i - 1]) ||
                !is_ascii_digit(body[i + 1]))
                float_text_error(original);
        } else if (c == '.' && !seen_dot && !seen_exp) {
            seen_dot = true;
            // The dot may come before or after the digits, so "5." and ".5" are both accepted; a
            // dot alone fails the mantissa check after the loop.
            clean += c;
        } else if ((c == 'e' || c == 'E') && !seen_exp && mantissa_digit) {
            seen_exp = true;
            clean += 'e';
            // The exponent's sign is consumed together with the 'e', so a sign anywhere else in
            // the body reaches the error branch.
            if (i + 1 < body.size() && (body[i + 1] == '+' || body[i + 1] == '-'))
                clean += body[++i];
        } else {
            float_text_error(original);
        }
    }
    // These cases can be judged only at the end: "." has no mantissa digit, and "1e" or "1e+" has
    // no exponent digit.
    if (!mantissa_digit || (seen_exp && !exp_digit))
        float_text_error(original);
    // The text is validated above, so strtod reads all of it; a number too
    // large reads as infinity and one too small as zero, not as an error.
    errno = 0;
    const double value = std::strtod(clean.c_str(), nullptr);
    // The sign is applied to the parsed value and not to the text, which keeps "-0" as negative
    // zero.
    return negative ? -value : value;
}

} // namespace

// Accepts booleans, numbers and strings, and throws PyTypeError for the other kinds. Integers
// beyond 2^53 in magnitude may be rounded to the nearest double: 9007199254740993 becomes
// 9007199254740992.
double py_float(const boost::json::value& v)
{
    switch (v.kind()) {
    case boost::json::kind::bool_:
        return v.get_bool() ? 1.0 : 0.0;
    case boost::json::kind::int64:
        return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64:
        return static_cast<double>(v.get_uint64());
    case boost::json::kind::double_:
        return v.get_double();
    case boost::json::kind::string:
        return py_float_text(v.get_string());
    case boost::json::kind::null:
        throw common::PyTypeError("float() argument must be a string or a real number, not 'NoneType'");
    case boost::json::kind::array:
        throw common::PyTypeError("float() argument must be a string or a real number, not 'list'");
    case boost::json::kind::object:
        break;
    }
    throw common::PyTypeError("float() argument must be a string or a real number, not 'dict'");
}

} // namespace quorv_ai_agent_vyn::common
