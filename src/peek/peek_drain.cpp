// SPDX-License-Identifier: MIT
#include "peek_drain.h"

#include <cerrno>

namespace {

Failure Stopped(Drainer *D, int Sig, long Position)
{
    D->Signal = Sig;
    return Failure::At(Phase::Stopped, -EINTR, Position);
}

// Shows a record already taken (or what was taken in place of the one
// shown), kept for main until its line is out; after a stop signal the next
// step stops, and main writes the rest.
Failure ShowTaken(Drainer *D, long Position, const Record &T, bool Instead)
{
    if (Instead)
        PutCorrection(D->S, Position, Correction::TakenInstead(T));
    else
        PutRecord(D->S, Position, T, D->Copy.Limit);
    int Rc = Deliver(D->Out);
    if (Rc != 0 && (Rc != -EINTR || D->Out->Sent < D->Out->Len))
        D->Left = {true, Instead, Position, T};
    return Rc == 0 || Rc == -EINTR ? Failure::None() : Failure::At(Phase::Output, Rc, Position);
}

// A stop signal came after a line whose record is not taken: the line is
// corrected, without waiting for the reader (nothing is taken after it).
Failure NotTaken(Drainer *D, int Sig, long Position)
{
    PutCorrection(D->S, Position, Correction::StoppedBy(Sig));
    (void)WriteOut(D->Out, false); // the signal is what to report
    return Stopped(D, Sig, Position);
}

// One record's way out: copy, show, wait for the reader, take, account.
// Where the kernel cannot copy (no MSG_COPY, or a record over the message
// limit) the record is taken first and shown after. *Done: nothing is left.
Failure DrainOne(Drainer *D, bool *Done)
{
    const long At = D->Taken;
    if (int Sig = StopSignal(*D->Stop); Sig != 0)
        return Stopped(D, Sig, At);
    long Size = CopyRecord(D->Id, 0, &D->Copy);
    bool Copied = Size >= 0;
    if (Size == -ENOMSG || (!Copied && Size != -ENOSYS && Size != -E2BIG)) {
        *Done = true;
        return Size == -ENOMSG ? Failure::None() : Failure::At(Phase::Record, static_cast<int>(Size), At);
    }
    if (Copied) {
        PutRecord(D->S, At, Record::Copied(D->Copy, Size), D->Copy.Limit);
        int Rc = Deliver(D->Out);
        if (Rc != 0 && Rc != -EINTR)
            return Failure::At(Phase::Output, Rc, At);
        // The last look for a signal before the take: one that comes after
        // it finds the record taken, and its line already out.
        if (int Sig = StopSignal(*D->Stop); Sig != 0)
            return NotTaken(D, Sig, At);
    }
    Record T = Record::OverLimit();
    int Rc = TakeRecord(D->Id, &D->Raw, &T);
    if (Rc != 0) {
        *Done = true;
        if (Copied) {
            PutCorrection(D->S, At, Rc == -ENOMSG ? Correction::NothingToTake() : Correction::TakeFailed(Rc));
            (void)Deliver(D->Out); // the take's failure is the one to report
        }
        return Rc == -ENOMSG ? Failure::None() : Failure::At(Phase::Record, Rc, At);
    }
    ++D->Taken;
    if (Copied && SameRecord(Record::Copied(D->Copy, Size), T))
        return Failure::None();
    return ShowTaken(D, At, T, Copied);
}

} // namespace

Failure Drain(Drainer *D, unsigned long Max)
{
    // The heading goes out on its own: a reader that stops inside it must
    // not have been handed the first record's line in the same read.
    NarrowPipe(D->Out);
    int Rc = Deliver(D->Out);
    if (Rc == -EINTR)
        return Stopped(D, StopSignal(*D->Stop), 0);
    if (Rc != 0)
        return Failure::At(Phase::Output, Rc);
    if ((Rc = SizeForQueue(D->Id, &D->Copy)) != 0)
        return Failure::At(Phase::State, Rc);
    Failure F = Failure::None();
    bool Done = false;
    for (unsigned long I = 0; I < Max && !Done && !F.Failed(); ++I)
        F = DrainOne(D, &Done);
    return F;
}

void FreeDrainer(Drainer *D)
{
    Release(&D->Copy);
    Release(&D->Raw);
}
