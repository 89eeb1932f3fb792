// SPDX-License-Identifier: MIT
// Foreign records of any size up to the message limit and any bytes go into
// the queue raw; Msq_ReceiveEvent takes them out into a heap buffer of
// exactly 1 to 600 bytes, so AddressSanitizer sees any write past its end.
// Every result is compared with what the record allows: the text up to its
// first zero byte, the bytes delivered or LenMessage - 1, then zeros to the
// last byte; -E2BIG and an untouched buffer for a record over 512 bytes.
//
// Input, repeated until it runs out (little-endian):
//   u16 buffer size (1 + n % 600), u8 flags (bit 0: no type pointer),
//   u64 type (made positive), u32 record size (capped at the limit), bytes.
#include <climits>
#include <cstdint>
#include <vector>

#include "fuzz_queue.h"

namespace {

struct Sent {
    size_t Len;  // the receiver's buffer size
    bool NoType; // receive with a null type pointer
    long Type;
    std::string Bytes;
};

uint64_t Take(const uint8_t *&P, size_t &Left, size_t N)
{
    uint64_t V = 0;
    for (size_t I = 0; I < N && Left > 0; ++I, --Left)
        V |= static_cast<uint64_t>(*P++) << (8 * I);
    return V;
}

void Receive(int Id, const Sent &S)
{
    constexpr char Fill = '\xa5';
    constexpr long NoType = 0x5a5a5a5a;
    // Exactly Len bytes: one byte more written is a heap overflow.
    char *Buf = new char[S.Len];
    memset(Buf, Fill, S.Len);
    long Type = NoType;
    int Rc = Msq_ReceiveEvent(Id, S.NoType ? nullptr : &Type, Buf, static_cast<int>(S.Len));

    if (S.Bytes.size() > 512) {
        if (Rc != -E2BIG)
            fuzzq::Fail("an oversized record did not give -E2BIG");
        if (Type != NoType)
            fuzzq::Fail("-E2BIG stored a type");
        for (size_t I = 0; I < S.Len; ++I)
            if (Buf[I] != Fill)
                fuzzq::Fail("-E2BIG touched the buffer");
        fuzzq::RawRecord R;
        ssize_t Got;
        if (!fuzzq::RawTake(Id, R, Got) || static_cast<size_t>(Got) != S.Bytes.size())
            fuzzq::Fail("the oversized record did not stay at the head");
    } else {
        if (Rc != 0)
            fuzzq::Fail("a record that fits was not received");
        if (!S.NoType && Type != S.Type)
            fuzzq::Fail("wrong type");
        size_t Want = strnlen(S.Bytes.data(), S.Bytes.size());
        if (Want > S.Len - 1)
            Want = S.Len - 1;
        if (memcmp(Buf, S.Bytes.data(), Want) != 0)
            fuzzq::Fail("wrong text");
        for (size_t I = Want; I < S.Len; ++I)
            if (Buf[I] != '\0')
                fuzzq::Fail("the text is not zero-filled to the buffer's end");
    }
    delete[] Buf;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    const size_t MsgMax = fuzzq::MsgMax;
    const int Id = fuzzq::QueueId;
    static fuzzq::RawRecord Rec;

    std::vector<Sent> Queued;
    const uint8_t *P = Data;
    size_t Left = Size;
    while (Left > 0) {
        Sent S;
        S.Len = 1 + Take(P, Left, 2) % 600;
        S.NoType = (Take(P, Left, 1) & 1) != 0;
        S.Type = static_cast<long>(Take(P, Left, 8) & LONG_MAX);
        if (S.Type == 0)
            S.Type = 1; // the kernel takes only types above 0
        size_t N = static_cast<size_t>(Take(P, Left, 4) % (MsgMax + 1));
        if (N > Left)
            N = Left;
        S.Bytes.assign(reinterpret_cast<const char *>(P), N);
        P += N;
        Left -= N;

        Rec.Mtype = S.Type;
        memcpy(Rec.Text, S.Bytes.data(), N);
        if (msgsnd(Id, &Rec, N, IPC_NOWAIT) != 0) {
            if (errno != EAGAIN)
                fuzzq::Fail("msgsnd");
            break; // the queue is full: receive what is in it
        }
        Queued.push_back(S);
    }

    for (const Sent &S : Queued)
        Receive(Id, S);

    char One[1];
    if (Msq_ReceiveEvent(Id, nullptr, One, 1) != -ENOMSG)
        fuzzq::Fail("a record too many");
    // Nothing may be left for the next input, whatever happened above.
    ssize_t Got;
    while (fuzzq::RawTake(Id, Rec, Got))
        ;
    return 0;
}
