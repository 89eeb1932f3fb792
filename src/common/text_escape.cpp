// SPDX-License-Identifier: MIT
#include "text_escape.h"

#include <cstdint>

namespace {

void PutCodePoint(FILE *F, uint32_t Cp)
{
    if (Cp >= 0x10000) {
        Cp -= 0x10000;
        fprintf(F, "\\u%04x\\u%04x", 0xd800 + (Cp >> 10), 0xdc00 + (Cp & 0x3ff));
    } else {
        fprintf(F, "\\u%04x", Cp);
    }
}

// The continuation bytes a UTF-8 lead byte C wants, and the range the first
// of them must fall in: the ranges rule out overlong forms, surrogates and
// code points past U+10FFFF. 0 for a byte that cannot lead.
struct Lead {
    unsigned Need;
    unsigned Lo, Hi;
    uint32_t Bits;
};

Lead LeadOf(unsigned char C)
{
    if (C >= 0xc2 && C <= 0xdf)
        return {1, 0x80u, 0xbfu, C & 0x1fu};
    if (C >= 0xe0 && C <= 0xef)
        return {2, C == 0xe0 ? 0xa0u : 0x80u, C == 0xed ? 0x9fu : 0xbfu, C & 0x0fu};
    if (C >= 0xf0 && C <= 0xf4)
        return {3, C == 0xf0 ? 0x90u : 0x80u, C == 0xf4 ? 0x8fu : 0xbfu, C & 0x07u};
    return {0, 0u, 0u, 0u};
}

} // namespace

void PutTerminalText(FILE *F, const char *S, size_t N)
{
    for (size_t I = 0; I < N; ++I) {
        auto C = static_cast<unsigned char>(S[I]);
        if (C == '\\')
            fputs("\\\\", F);
        else if (C >= 0x20 && C <= 0x7e)
            putc(C, F);
        else
            fprintf(F, "\\x%02x", C);
    }
}

void PutQuotedText(FILE *F, const char *S, size_t N)
{
    putc('"', F);
    for (size_t I = 0; I < N; ++I) {
        if (S[I] == '"')
            fputs("\\\"", F);
        else
            PutTerminalText(F, S + I, 1);
    }
    putc('"', F);
}

void PutJsonString(FILE *F, const char *S, size_t N)
{
    const auto *U = reinterpret_cast<const unsigned char *>(S);
    putc('"', F);
    size_t I = 0;
    while (I < N) {
        unsigned C = U[I];
        if (C < 0x80) {
            if (C == '"' || C == '\\')
                fprintf(F, "\\%c", C);
            else if (C < 0x20 || C == 0x7f)
                PutCodePoint(F, C);
            else
                putc(static_cast<int>(C), F);
            ++I;
            continue;
        }
        Lead L = LeadOf(static_cast<unsigned char>(C));
        uint32_t Cp = L.Bits;
        size_t J = I + 1;
        unsigned Got = 0;
        // A byte outside the expected range ends the ill-formed part and is
        // looked at again on its own.
        while (Got < L.Need && J < N && U[J] >= L.Lo && U[J] <= L.Hi) {
            Cp = (Cp << 6) | (U[J] & 0x3fu);
            ++J;
            ++Got;
            L.Lo = 0x80;
            L.Hi = 0xbf;
        }
        PutCodePoint(F, L.Need > 0 && Got == L.Need ? Cp : 0xfffd);
        I = J;
    }
    putc('"', F);
}

void PutJsonHex(FILE *F, const char *S, size_t N)
{
    putc('"', F);
    for (size_t I = 0; I < N; ++I)
        fprintf(F, "%02x", static_cast<unsigned char>(S[I]));
    putc('"', F);
}
