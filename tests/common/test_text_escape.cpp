// SPDX-License-Identifier: MIT
// gsm_MSQ_peek's escapers, called directly: every byte a sender chose must
// reach a terminal as plain ASCII, and a JSON parser as the text Python's
// own UTF-8 decoder makes of it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "text_escape.h"
#include "private_ns.h"
#include "testutil.h"

namespace {

using Escaper = void (*)(FILE *, const char *, size_t);

// Runs one escaper into a memory stream and returns exactly the bytes it wrote. The input goes by
// pointer and size, so a zero byte inside it reaches the escaper instead of ending the text.
std::string Escape(Escaper Fn, const std::string &In)
{
    char *Buf = nullptr;
    size_t Len = 0;
    FILE *F = open_memstream(&Buf, &Len);
    // No expected value in the table equals this text, so a failed stream shows up as a readable
    // mismatch.
    if (F == nullptr)
        return "<open_memstream failed>";
    Fn(F, In.data(), In.size());
    // The close has to come before Buf and Len are read: open_memstream brings them up to date
    // only on a flush or a close. The block then belongs to the caller, hence the free below.
    fclose(F);
    std::string Out(Buf, Len);
    free(Buf);
    return Out;
}

TEST(PeekEscape, EdgeCases)
{
    using namespace std::string_literals;
    const struct {
        const char *Name;
        Escaper Fn;
        // Inputs with a zero byte carry the s suffix, since a plain literal would stop there and
        // "a\0b" would become "a". For the surrogate pair, U+1F600 less 0x10000 is 0xf600: its
        // upper ten bits, 0x3d, give d83d and its lower ten, 0x200, give de00.
        std::string In, Out;
    } Cases[] = {
        {"terminal: empty", PutTerminalText, "", ""},
        {"terminal: printable ASCII as it is", PutTerminalText, " AT+CSQ~", " AT+CSQ~"},
        {"terminal: backslash doubled", PutTerminalText, "a\\b", "a\\\\b"},
        {"terminal: controls just outside printable", PutTerminalText, "\x1f\x7f", "\\x1f\\x7f"},
        {"terminal: escape sequence defused", PutTerminalText, "\x1b]0;t\x07", "\\x1b]0;t\\x07"},
        {"terminal: zero byte inside", PutTerminalText, "a\0b"s, "a\\x00b"},
        {"terminal: high bytes, UTF-8 or not", PutTerminalText, "\xc3\xa9\x80\xff",
         "\\xc3\\xa9\\x80\\xff"},
        {"quoted: empty", PutQuotedText, "", "\"\""},
        {"quoted: a quote inside escaped", PutQuotedText, "say \"hi\"", "\"say \\\"hi\\\"\""},
        {"quoted: backslash and control", PutQuotedText, "\\\x1b", "\"\\\\\\x1b\""},
        {"json: empty", PutJsonString, "", "\"\""},
        {"json: quote and backslash", PutJsonString, "\"\\", "\"\\\"\\\\\""},
        {"json: controls and DEL", PutJsonString, "\t\n\x1f\x7f", "\"\\u0009\\u000a\\u001f\\u007f\""},
        {"json: zero byte inside", PutJsonString, "a\0b"s, "\"a\\u0000b\""},
        {"json: 2-byte form", PutJsonString, "\xc3\xa9", "\"\\u00e9\""},
        {"json: highest 3-byte form", PutJsonString, "\xef\xbf\xbf", "\"\\uffff\""},
        {"json: 4-byte form as a surrogate pair", PutJsonString, "\xf0\x9f\x98\x80",
         "\"\\ud83d\\ude00\""},
        {"json: U+10FFFF", PutJsonString, "\xf4\x8f\xbf\xbf", "\"\\udbff\\udfff\""},
        {"json: over U+10FFFF, each byte", PutJsonString, "\xf4\x90\x80\x80",
         "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"json: overlong, each byte", PutJsonString, "\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"json: surrogate, each byte", PutJsonString, "\xed\xa0\x80",
         "\"\\ufffd\\ufffd\\ufffd\""},
        {"json: cut 3-byte form, one", PutJsonString, "\xe2\x82", "\"\\ufffd\""},
        {"json: cut 4-byte form then ASCII", PutJsonString, "\xf0\x9f\x98" "a",
         "\"\\ufffda\""},
        {"json: lone continuation and lead", PutJsonString, "\x80\xff", "\"\\ufffd\\ufffd\""},
        {"hex: every nibble", PutJsonHex, "\x00\x01\xab\xff"s, "\"0001abff\""},
        {"hex: empty", PutJsonHex, "", "\"\""},
    };
    for (const auto &C : Cases)
        EXPECT_EQ(Escape(C.Fn, C.In), C.Out) << C.Name;
}

// Every 1- and 2-byte input, and the lead bytes at the edges of the 3- and
// 4-byte forms followed by continuation bytes at the edges of their ranges:
// Python's bytes.decode('utf-8', 'replace') decides what the text must be,
// and its JSON parser reads what PutJsonString wrote.
TEST(PeekEscape, JsonStringMatchesPythonsDecoderExhaustively)
{
    if (std::string Why = testutil::MissingProgram(testutil::Python, "python3"); !Why.empty())
        GTEST_SKIP() << Why << ": nothing to compare with";

    std::vector<std::string> Inputs;
    // This loop makes 256 one-byte and 65536 two-byte inputs; the nested loops further down add
    // 3375 of three bytes and 50625 of four, 119792 in all.
    for (int A = 0; A < 256; ++A) {
        Inputs.emplace_back(1, static_cast<char>(A));
        for (int B = 0; B < 256; ++B)
            Inputs.push_back({static_cast<char>(A), static_cast<char>(B)});
    }
    // The leads sit on both sides of each rule: c1 can only start an overlong form and c2 is the
    // first valid lead, f4 is the last valid one and f5 is past it.
    const unsigned char Leads[] = {0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee,
                                   0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
    // The pairs 8f/90 and 9f/a0 matter because some leads narrow the second byte: e0 needs a0 or
    // more, ed at most 9f, f0 at least 90, f4 at most 8f.
    const unsigned char Next[] = {0x00, 0x41, 0x7f, 0x80, 0x81, 0x8f, 0x90, 0x9f,
                                  0xa0, 0xbf, 0xc0, 0xc2, 0xe0, 0xf0, 0xff};
    for (unsigned char L : Leads)
        for (unsigned char B : Next)
            for (unsigned char C : Next) {
                std::string Three = {static_cast<char>(L), static_cast<char>(B),
                                     static_cast<char>(C)};
                Inputs.push_back(Three);
                for (unsigned char D : Next)
                    Inputs.push_back(Three + static_cast<char>(D));
            }

    const std::string Cases = std::string(ScratchDir()) + "/escape_cases.txt";
    FILE *F = fopen(Cases.c_str(), "w");
    ASSERT_NE(F, nullptr);
    for (const auto &In : Inputs) {
        // The raw input travels as hex beside the result. Tabs and newlines in the input are
        // escaped in both columns, so the separators written here stay unambiguous.
        PutJsonHex(F, In.data(), In.size());
        putc('\t', F);
        PutJsonString(F, In.data(), In.size());
        putc('\n', F);
    }
    // The close flushes the last lines, so it must succeed before Python opens the file.
    ASSERT_EQ(fclose(F), 0);

    // Opening as ASCII makes a raw high byte in the output raise an error, and so does malformed
    // JSON; either ends the script with a nonzero status.
    const std::string Script =
        "import json, sys\n"
        "bad = n = 0\n"
        "for line in open(sys.argv[1], encoding='ascii'):\n"
        "    hexes, got = line.rstrip('\\n').split('\\t')\n"
        "    raw = bytes.fromhex(json.loads(hexes))\n"
        "    n += 1\n"
        "    if json.loads(got) != raw.decode('utf-8', 'replace'):\n"
        "        bad += 1\n"
        "        if bad <= 5: print('differs:', raw.hex(), got)\n"
        "print(n, 'inputs,', bad, 'differ')\n";
    std::string Got;
    EXPECT_EQ(testutil::RunPython(Script, Cases, Got), 0) << Got;
    // Differences alone leave the exit status at 0, so the printed line is what fails the test.
    // The exact count also shows that no input was lost on the way.
    EXPECT_EQ(Got, std::to_string(Inputs.size()) + " inputs, 0 differ\n");
}

} // namespace
