// SPDX-License-Identifier: MIT
// --drain: each record copied, its line written and read by the reader,
// the head copied again and compared, then taken; a line whose record was
// not taken is corrected, a record taken that was not the one shown is
// shown. A stop signal ends it between these steps (see peek.h).
#include "peek.h"

#include <cerrno>
#include <cstdlib>

namespace {

Failure Stopped(long Position)
{
    return Failure::At(Phase::Stopped, -EINTR, Position);
}

// Writes what was put together and waits until the reader read it.
int Deliver(Drainer *D)
{
    int Rc = Push(D, true);
    return Rc != 0 || !Tells(*D->Out) ? Rc : WaitRead(*D->Out);
}

// A line whose record is not taken: corrected, and delivered unless a stop
// signal says to end now (nothing is taken after it).
int Correct(Drainer *D, long Position, Correction C)
{
    PutCorrection(&D->S, Position, C);
    return StopSig != 0 ? Push(D, false) : Deliver(D);
}

// A record taken: its line (what was taken in place of the one shown, or
// one the kernel could not copy first) is kept for main until it is out.
int ShowTaken(Drainer *D, long Position, const Record &T, bool Instead)
{
    D->LeftRec = T;
    D->Left = {Instead ? Correction::Instead : Correction::Uncopied, &D->LeftRec, 0};
    D->LeftAt = Position;
    PutCorrection(&D->S, Position, D->Left);
    int Rc = Deliver(D);
    D->Unshown = Rc != 0 && (Rc != -EINTR || D->Sent < D->Len);
    return Rc == -EINTR ? 0 : Rc;
}

// One record's way out. Where the kernel cannot copy (no MSG_COPY, or a
// record over the message limit) it is taken first and shown after.
Failure DrainOne(Drainer *D, bool *Done)
{
    const long At = D->Taken;
    long Size = CopyRecord(D->Id, 0, &D->Copy);
    const bool Copied = Size >= 0;
    *Done = Size == -ENOMSG;
    if (*Done || (!Copied && Size != -ENOSYS && Size != -E2BIG))
        return *Done ? Failure::None() : Failure::At(Phase::Record, static_cast<int>(Size), At);
    const Record Shown = Copied ? RecordIn(D->Copy.Mem, Size) : Record{};
    if (Copied) {
        PutRecord(&D->S, At, Shown, D->Copy.Limit);
        int Rc = Deliver(D);
        if (Rc != 0 && Rc != -EINTR)
            return Failure::At(Phase::Output, Rc, At);
        if (StopSig != 0) {
            (void)Correct(D, At, {Correction::Stopped, nullptr, StopSig});
            return Stopped(At);
        }
        // Another reader may have taken it while the line was read: the
        // head is copied again, just before the take.
        long Again = CopyRecord(D->Id, 0, &D->Again);
        if (Again == -ENOMSG || (Again >= 0 && !SameRecord(Shown, RecordIn(D->Again.Mem, Again)))) {
            *Done = Again == -ENOMSG;
            Rc = Correct(D, At, {Correction::Gone, nullptr, 0});
            return Rc != 0 && Rc != -EINTR ? Failure::At(Phase::Output, Rc, At) : Failure::None();
        }
        if (Again < 0) {
            *Done = true;
            (void)Correct(D, At, {Correction::NotTaken, nullptr, static_cast<int>(Again)});
            return Failure::At(Phase::Record, static_cast<int>(Again), At);
        }
    }
    Record T;
    int Rc = TakeRecord(D->Id, &D->Raw, &T);
    if (Rc != 0) {
        *Done = true;
        if (Copied)
            (void)Correct(D, At, Rc == -ENOMSG ? Correction{Correction::Gone, nullptr, 0}
                                               : Correction{Correction::NotTaken, nullptr, Rc});
        return Rc == -ENOMSG ? Failure::None() : Failure::At(Phase::Record, Rc, At);
    }
    ++D->Taken;
    if (Copied && SameRecord(Shown, T))
        return Failure::None();
    Rc = ShowTaken(D, At, T, Copied);
    return Rc != 0 ? Failure::At(Phase::Output, Rc, At) : Failure::None();
}

} // namespace

int Push(Drainer *D, bool Wait)
{
    if (fflush(D->Buf) != 0)
        return -ENOMEM;
    size_t Done = 0;
    int Rc = WriteAll(*D->Out, D->Text + D->Sent, D->Len - D->Sent, Wait, &Done);
    D->Sent += Done;
    if (Rc == -EINTR || Rc == -EAGAIN)
        return Rc;
    if (Rc != 0 && D->Out->K == Kind::File)
        D->CutBack = CutToLastLine(*D->Out, D->Text + D->Sent - Done, Done);
    rewind(D->Buf);
    D->Sent = D->Len = 0;
    return Rc;
}

Failure Drain(Drainer *D, unsigned long Max)
{
    // The heading goes out on its own: a reader that stops inside it must
    // not have been handed the first record's line in the same read.
    int Rc = Deliver(D);
    if (Rc == -EINTR)
        return Stopped(0);
    if (Rc != 0)
        return Failure::At(Phase::Output, Rc);
    Failure F = Failure::None();
    bool Done = false;
    // A line corrected (another reader took its record) takes nothing: it
    // does not count, but no more of them than records may be met.
    for (unsigned long I = 0; static_cast<unsigned long>(D->Taken) < Max && I < 2 * Max && !Done && !F.Failed(); ++I)
        F = StopSig != 0 ? Stopped(D->Taken) : DrainOne(D, &Done);
    return F;
}
