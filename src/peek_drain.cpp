// SPDX-License-Identifier: MIT
#include "peek_drain.h"

#include <cerrno>

namespace {

// Shows a record already taken (or what was taken in place of the one
// shown), and keeps it for standard error when the output fails.
Failure ShowTaken(Drainer *D, long Position, const Record &T, bool Instead)
{
    if (Instead)
        PutCorrection(D->S, Position, Correction::TakenInstead(T));
    else
        PutRecord(D->S, Position, T, D->Copy.Limit);
    int Rc = Deliver(D->Out);
    if (Rc == 0)
        return Failure::None();
    D->Unshown = true;
    D->UnshownInstead = Instead;
    D->UnshownAt = Position;
    D->Held = T;
    return Failure::At(Step::Output, Rc, Position);
}

// One record's way out: copy, show, wait for the reader, take, account.
// Where the kernel cannot copy (no MSG_COPY, or a record over the message
// limit) the record is taken first and shown after. *Done: nothing is left.
Failure DrainOne(Drainer *D, bool *Done)
{
    const long At = D->Taken;
    long Size = CopyRecord(D->Id, 0, &D->Copy);
    bool Copied = Size >= 0;
    if (Size == -ENOMSG || (!Copied && Size != -ENOSYS && Size != -E2BIG)) {
        *Done = true;
        return Size == -ENOMSG ? Failure::None() : Failure::At(Step::Record, static_cast<int>(Size), At);
    }
    if (Copied) {
        PutRecord(D->S, At, Record::Copied(D->Copy, Size), D->Copy.Limit);
        if (int Rc = Deliver(D->Out); Rc != 0)
            return Failure::At(Step::Output, Rc, At);
    }
    Record T = Record::OverLimit();
    int Rc = TakeRecord(D->Id, &D->Raw, D->Text, &T);
    if (Rc != 0) {
        *Done = true;
        if (Copied) {
            PutCorrection(D->S, At, Rc == -ENOMSG ? Correction::NothingToTake() : Correction::TakeFailed(Rc));
            (void)Deliver(D->Out); // the take's failure is the one to report
        }
        return Rc == -ENOMSG ? Failure::None() : Failure::At(Step::Record, Rc, At);
    }
    ++D->Taken;
    if (Copied && SameRecord(Record::Copied(D->Copy, Size), T))
        return Failure::None();
    return ShowTaken(D, At, T, Copied);
}

} // namespace

Drainer Drainer::For(int Id, const Output &Out, Sink *S)
{
    return {Id, Out, S, RecordBuffer::Empty(), RecordBuffer::Empty(), {}, 0, false, false, 0,
            Record::OverLimit()};
}

Failure Drain(Drainer *D, unsigned long Max)
{
    if (int Rc = SizeForQueue(D->Id, &D->Copy); Rc != 0)
        return Failure::At(Step::State, Rc);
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
