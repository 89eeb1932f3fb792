// SPDX-License-Identifier: MIT
// Arbitrary texts and types through Msq_SendEvent, read back raw: the
// record must be exactly 512 bytes, the text up to its first zero byte cut
// to 511 and zero-filled, with the type as given; a type of 0 or less and a
// negative queue id must queue nothing. The text sits in a heap block of
// exactly its size, so AddressSanitizer sees any read past its terminator.
//
// Input (little-endian): u64 type, u8 flags (bit 0: pass a negative queue
// id instead), then the text's bytes; a zero byte is added at the end.
#include <cstdint>

#include "fuzz_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    const int Id = fuzzq::QueueId;
    static fuzzq::RawRecord Rec;
    if (Size < 9)
        return 0;

    long Type = 0;
    memcpy(&Type, Data, sizeof Type);
    const bool BadId = (Data[8] & 1) != 0;
    const size_t N = Size - 9;
    char *Text = new char[N + 1];
    memcpy(Text, Data + 9, N);
    Text[N] = '\0';

    std::string Want(Text, strnlen(Text, 511));
    Want.resize(512, '\0');

    errno = 4321;
    int Rc = Msq_SendEvent(BadId ? -ENOENT : Id, Type, Text);
    delete[] Text;
    ssize_t Got;
    if (BadId) {
        if (Rc != -1 || errno != 4321)
            fuzzq::Fail("a negative id was not refused without a system call");
    } else if (Type <= 0) {
        if (Rc != -1 || errno != EINVAL)
            fuzzq::Fail("a type of 0 or less was not refused with EINVAL");
    } else {
        if (Rc != 0)
            fuzzq::Fail("the send failed");
        if (!fuzzq::RawTake(Id, Rec, Got))
            fuzzq::Fail("nothing was queued");
        if (Got != 512)
            fuzzq::Fail("the record is not 512 bytes");
        if (Rec.Mtype != Type)
            fuzzq::Fail("wrong type on the wire");
        if (memcmp(Rec.Text, Want.data(), 512) != 0)
            fuzzq::Fail("wrong wire bytes");
    }
    if (fuzzq::RawTake(Id, Rec, Got))
        fuzzq::Fail("a record too many");
    return 0;
}
