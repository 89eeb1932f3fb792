// SPDX-License-Identifier: MIT
#include "peek_snapshot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// How many passes the listing makes at most while the queue keeps changing.
// A consumer takes a record in microseconds; six passes without two alike in
// a row mean a queue that is busy, and the last is then shown as such.
constexpr int ListingPasses = 6;

int GrowRecords(Pass *P)
{
    if (P->Count < P->RecCap)
        return 0;
    size_t Cap = P->RecCap == 0 ? 16 : 2 * P->RecCap;
    void *Mem = realloc(P->Recs, Cap * sizeof *P->Recs);
    if (Mem == nullptr)
        return -ENOMEM;
    P->Recs = static_cast<Record *>(Mem);
    P->RecCap = Cap;
    return 0;
}

int GrowBytes(Pass *P, size_t More)
{
    if (P->Used + More <= P->ByteCap)
        return 0;
    size_t Cap = P->ByteCap == 0 ? 4096 : P->ByteCap;
    while (Cap < P->Used + More)
        Cap *= 2;
    void *Mem = realloc(P->Bytes, Cap);
    if (Mem == nullptr)
        return -ENOMEM;
    P->Bytes = static_cast<char *>(Mem);
    P->ByteCap = Cap;
    return 0;
}

// Keeps a record and all its bytes. Texts are held as offsets (nullptr
// here) until the byte store stops moving: see PointTexts.
int Keep(Pass *P, const Record &R)
{
    int Rc = GrowRecords(P);
    if (Rc == 0)
        Rc = GrowBytes(P, R.Stored);
    if (Rc != 0)
        return Rc;
    if (R.Stored > 0)
        memcpy(P->Bytes + P->Used, R.Text, R.Stored);
    Record Copy = R;
    Copy.Text = nullptr;
    P->Recs[P->Count++] = Copy;
    P->Used += R.Stored;
    return 0;
}

// Points each record's text at its bytes, once the store stopped moving.
void PointTexts(Pass *P)
{
    size_t At = 0;
    for (size_t I = 0; I < P->Count; ++I) {
        P->Recs[I].Text = P->Bytes + At;
        At += P->Recs[I].Stored;
    }
}

void FreePass(Pass *P)
{
    free(P->Recs);
    free(P->Bytes);
    *P = Pass::Empty();
}

// Every record from position 0 until the kernel says there is no more.
Failure CopyAll(int Id, Snapshot *S, RecordRoom *B)
{
    Pass *P = &S->Shown;
    P->Count = P->Used = 0;
    for (long Position = 0;; ++Position) {
        long Size = CopyRecord(Id, Position, B);
        S->Limit = B->Limit;
        if (Size == -ENOMSG)
            return Failure::None();
        if (Size == -ENOSYS && Position == 0) {
            S->CanCopy = false;
            return Failure::None();
        }
        int Rc = Size == -E2BIG ? Keep(P, Record::OverLimit())
                 : Size < 0     ? static_cast<int>(Size)
                                : Keep(P, Record::Copied(*B, Size));
        if (Rc != 0)
            return Failure::At(Phase::Record, Rc, Position);
    }
}

Failure OnePass(int Id, Snapshot *S, RecordRoom *B)
{
    int Rc = ReadState(Id, &S->Shown.Before);
    if (Rc != 0)
        return Failure::At(Phase::State, Rc);
    Failure F = CopyAll(Id, S, B);
    if (F.Failed())
        return F;
    Rc = ReadState(Id, &S->Shown.After);
    return Rc != 0 ? Failure::At(Phase::State, Rc) : Failure::None();
}

bool SameRecords(const Pass &A, const Pass &B)
{
    if (A.Count != B.Count || A.Used != B.Used ||
        (A.Used > 0 && memcmp(A.Bytes, B.Bytes, A.Used) != 0))
        return false;
    for (size_t I = 0; I < A.Count; ++I) {
        const Record &X = A.Recs[I];
        const Record &Y = B.Recs[I];
        if (X.Type != Y.Type || X.Size != Y.Size || X.Copyable != Y.Copyable ||
            X.Stored != Y.Stored)
            return false;
    }
    return true;
}

// A consumer and a sender may each act once while a pass copies, in the same
// second: then count, bytes, pids and times are as before and yet other
// records wait. Only a second pass that copies the same records under the
// same state shows that none moved; records identical in type and bytes
// still cannot be told apart.
bool Agree(const Pass &Prev, const Pass &Cur)
{
    return SameState(Cur.Before, Cur.After) && SameState(Prev.Before, Prev.After) &&
           SameState(Prev.Before, Cur.Before) && SameRecords(Prev, Cur);
}

void Swap(Pass *A, Pass *B)
{
    Pass T = *A;
    *A = *B;
    *B = T;
}

} // namespace

Failure TakeSnapshot(int Id, Snapshot *S)
{
    RecordRoom B = RecordRoom::Empty();
    int Rc = SizeForQueue(Id, &B);
    Failure F = Rc != 0 ? Failure::At(Phase::State, Rc) : Failure::None();
    for (int Pass = 0; !F.Failed() && Pass < ListingPasses && !S->Stable; ++Pass) {
        if (Pass > 0)
            Swap(&S->Shown, &S->Previous);
        F = OnePass(Id, S, &B);
        PointTexts(&S->Shown);
        if (!S->CanCopy)
            S->Stable = SameState(S->Shown.Before, S->Shown.After);
        else if (!F.Failed() && Pass > 0)
            S->Stable = Agree(S->Previous, S->Shown);
    }
    Release(&B);
    return F;
}

void FreeSnapshot(Snapshot *S)
{
    FreePass(&S->Shown);
    FreePass(&S->Previous);
}
