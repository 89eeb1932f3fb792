// SPDX-License-Identifier: MIT
// The queue side: open without creating, state, copy by position, take the
// oldest, and the listing built from copies (see peek.h).
#include "peek.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <signal.h>

#include "CmdMSQ.h"
#include "msg_max.h"

// The kernel's flag (Linux 3.8 on) for a receive that copies the record at
// a position and leaves it queued; musl's headers do not name it. The
// value is the kernel's ABI, the same on every processor.
#ifndef MSG_COPY
#define MSG_COPY 040000
#endif

namespace {

// A copy is retried when the message limit moved under it.
constexpr int CopyTries = 8;
// Raw takes of a record too large for the module: the queue's bytes may
// grow between the look and the receive; a cut receive only after these.
constexpr int RawTries = 3;
// A consumer takes a record in microseconds: passes that keep differing
// mean a busy queue, and the last is then shown as such.
constexpr int ListingPasses = 6;

size_t Smaller(size_t A, size_t B)
{
    return A < B ? A : B;
}

size_t NextCap(size_t Cap, size_t Limit)
{
    return Cap > Limit / 2 ? Limit : 2 * Cap;
}

int Reserve(RecordRoom *B, size_t Cap)
{
    if (B->Mem != nullptr && B->Cap >= Cap)
        return 0;
    void *Mem = realloc(B->Mem, sizeof(long) + Cap);
    if (Mem == nullptr)
        return -ENOMEM;
    B->Mem = Mem;
    B->Cap = Cap;
    return 0;
}

} // namespace

Failure OpenQueue(const char *KeyFile, Queue *Q)
{
    *Q = {KeyFile, ftok(KeyFile, MSQ_PROJECT_ID), -1};
    if (Q->Key == -1)
        return Failure::At(Phase::KeyFile, -errno);
    Q->Id = msgget(Q->Key, 0);
    return Q->Id < 0 ? Failure::At(Phase::Queue, -errno) : Failure::None();
}

// IPC_STAT's only EINVAL on an id once valid: the queue was removed since.
int ReadState(int Id, struct msqid_ds *Ds)
{
    if (msgctl(Id, IPC_STAT, Ds) == 0)
        return 0;
    return errno == EINVAL ? -EIDRM : -errno;
}

namespace {

// Err, or -EIDRM when the queue behind Id is gone.
int Removed(int Id, int Err)
{
    struct msqid_ds Ds;
    if (Err != -EINVAL && Err != -EIDRM)
        return Err;
    return ReadState(Id, &Ds) == -EIDRM ? -EIDRM : Err;
}

bool Runs(pid_t Pid)
{
    return Pid > 0 && (kill(Pid, 0) == 0 || errno == EPERM);
}

} // namespace

Seen SeenOf(const struct msqid_ds &Ds, int Stable)
{
    return {Ds, true, Runs(Ds.msg_lspid), Runs(Ds.msg_lrpid), Stable};
}

Failure LookAt(const char *KeyFile, Queue *Q, Seen *L)
{
    *L = Seen{};
    Failure F = OpenQueue(KeyFile, Q);
    if (F.Failed())
        return F.Err == -ENOENT ? Failure::None() : F;
    struct msqid_ds Ds;
    int Rc = ReadState(Q->Id, &Ds);
    if (Rc == 0)
        *L = SeenOf(Ds, -1);
    return Rc == 0 || Rc == -EIDRM ? Failure::None() : Failure::At(Phase::State, Rc);
}

void Release(RecordRoom *B)
{
    free(B->Mem);
    *B = RecordRoom{};
}

Record RecordIn(const void *Mem, long Size)
{
    Record R;
    memcpy(&R.Type, Mem, sizeof R.Type);
    R.Size = Size;
    R.Text = static_cast<const char *>(Mem) + sizeof(long);
    R.Len = R.Copyable() ? strnlen(R.Text, static_cast<size_t>(Size)) : 0;
    R.Raw = Size > MSQ_MESSAGE_SIZE;
    return R;
}

// E2BIG: the room offered is smaller than the record, so more, up to the
// limit. EINVAL: the limit was lowered below the room offered; it is read
// again and the copy retried.
long CopyRecord(int Id, long Position, RecordRoom *B)
{
    if (B->Limit == 0)
        B->Limit = MsgMax();
    if (Reserve(B, Smaller(MSQ_MESSAGE_SIZE, B->Limit)) != 0)
        return -ENOMEM;
    for (int Try = 0;; ++Try) {
        size_t Offer = Smaller(B->Cap, B->Limit);
        ssize_t N = msgrcv(Id, B->Mem, Offer, Position, IPC_NOWAIT | MSG_COPY);
        if (N >= 0)
            return static_cast<long>(N);
        int Err = errno;
        if ((Err != E2BIG && Err != EINVAL) || Try == CopyTries)
            return Removed(Id, -Err);
        // Room as large as the limit, or refused: the limit may have moved.
        if (Err == EINVAL || Offer == B->Limit) {
            size_t Was = B->Limit;
            B->Limit = MsgMax();
            if (Err == EINVAL ? B->Limit >= Offer : B->Limit <= Was)
                return Removed(Id, -Err);
        }
        if (Err == E2BIG && Reserve(B, NextCap(Offer, B->Limit)) != 0)
            return -ENOMEM;
    }
}

// A consumer's own receive (any type, room for MSQ_MESSAGE_SIZE), made
// here so that the size is known. A foreign record over that blocks every
// consumer: it is taken raw, with room for the queue's bytes in use, which
// count it too; on the last try with one byte more and MSG_NOERROR, so that
// only a record filling it all can have been cut.
int TakeRecord(int Id, RecordRoom *B, Record *T)
{
    size_t Cap = MSQ_MESSAGE_SIZE;
    int Flags = IPC_NOWAIT;
    for (int Try = 0;; ++Try) { // Try 0: as a consumer; then raw
        if (Reserve(B, Cap) != 0)
            return -ENOMEM;
        ssize_t N = msgrcv(Id, B->Mem, Try == 0 ? Cap : B->Cap, 0, Flags);
        if (N >= 0) {
            *T = RecordIn(B->Mem, static_cast<long>(N));
            T->Raw = Try > 0;
            T->Truncated = (Flags & MSG_NOERROR) != 0 && static_cast<size_t>(N) == B->Cap;
            return 0;
        }
        if (errno != E2BIG || Try > RawTries)
            return Removed(Id, -errno);
        struct msqid_ds Ds;
        int Rc = ReadState(Id, &Ds);
        if (Rc != 0)
            return Rc;
        Flags |= Try == RawTries ? MSG_NOERROR : 0;
        Cap = static_cast<size_t>(Ds.msg_cbytes) + (Try == RawTries ? 1 : 0);
    }
}

bool SameRecord(const Record &A, const Record &B)
{
    if (!A.Copyable() || !B.Copyable() || A.Truncated || B.Truncated || A.Type != B.Type ||
        A.Size != B.Size)
        return false;
    return A.Size == 0 || memcmp(A.Text, B.Text, static_cast<size_t>(A.Size)) == 0;
}

// ---- the listing ------------------------------------------------------------

namespace {

// A pass as one run of bytes, each record its size (-1: over the message
// limit), then its type and bytes as msgrcv writes them: two passes alike
// are two runs alike.
struct Head {
    long Size, Type;
};

int Keep(Pass *P, const Record &R)
{
    const size_t Stored = R.Copyable() ? static_cast<size_t>(R.Size) : 0;
    const size_t Need = P->Used + sizeof(Head) + Stored;
    if (Need > P->Cap) {
        size_t Cap = P->Cap == 0 ? 4096 : P->Cap;
        while (Cap < Need)
            Cap *= 2;
        void *Mem = realloc(P->Bytes, Cap);
        if (Mem == nullptr)
            return -ENOMEM;
        P->Bytes = static_cast<char *>(Mem);
        P->Cap = Cap;
    }
    const Head H = {R.Size, R.Type};
    memcpy(P->Bytes + P->Used, &H, sizeof H);
    if (Stored > 0)
        memcpy(P->Bytes + P->Used + sizeof H, R.Text, Stored);
    P->Used = Need;
    ++P->Count;
    P->Over += R.Copyable() ? 0 : 1;
    return 0;
}

// The state before, every record from position 0 until there is no more,
// the state after.
Failure OnePass(int Id, Listing *L, RecordRoom *B)
{
    Pass *P = &L->Shown;
    P->Count = P->Over = P->Used = 0;
    int Rc = ReadState(Id, &P->Before);
    if (Rc != 0)
        return Failure::At(Phase::State, Rc);
    for (long Position = 0;; ++Position) {
        long Size = CopyRecord(Id, Position, B);
        L->Limit = B->Limit;
        if (Size == -ENOMSG || (Size == -ENOSYS && Position == 0)) {
            L->CanCopy = Size == -ENOMSG;
            break;
        }
        Rc = Size == -E2BIG ? Keep(P, Record{}) : Size < 0 ? static_cast<int>(Size) : Keep(P, RecordIn(B->Mem, Size));
        if (Rc != 0)
            return Failure::At(Phase::Record, Rc, Position);
    }
    Rc = ReadState(Id, &P->After);
    return Rc != 0 ? Failure::At(Phase::State, Rc) : Failure::None();
}

// What a consumer or a sender changes.
bool SameState(const struct msqid_ds &A, const struct msqid_ds &B)
{
    return A.msg_qnum == B.msg_qnum && A.msg_cbytes == B.msg_cbytes && A.msg_lspid == B.msg_lspid &&
           A.msg_lrpid == B.msg_lrpid && A.msg_stime == B.msg_stime && A.msg_rtime == B.msg_rtime;
}

// As many records, of as many bytes, as the state counts (one over the
// message limit counts at least a byte, and is kept as its head alone).
bool Counted(const Pass &P)
{
    const size_t Bytes = P.Used - P.Count * sizeof(Head);
    auto Want = static_cast<size_t>(P.Before.msg_cbytes);
    return P.Count == P.Before.msg_qnum && (P.Over == 0 ? Bytes == Want : Bytes + P.Over <= Want);
}

// A consumer and a sender may each act while a pass copies, in the same
// second: the state shows nothing, yet other records wait, and the copies
// skip or repeat one. Two passes must copy the same records under the same
// state, and that many, of that many bytes, as the state counts.
bool Agree(const Pass &Prev, const Pass &Cur)
{
    return SameState(Cur.Before, Cur.After) && SameState(Prev.Before, Prev.After) &&
           SameState(Prev.Before, Cur.Before) && Cur.Used == Prev.Used &&
           (Cur.Used == 0 || memcmp(Cur.Bytes, Prev.Bytes, Cur.Used) == 0) && Counted(Cur);
}

} // namespace

Record RecordAt(const Pass &P, size_t *At)
{
    long Size;
    memcpy(&Size, P.Bytes + *At, sizeof Size);
    Record R = RecordIn(P.Bytes + *At + sizeof Size, Size);
    *At += sizeof(Head) + (R.Copyable() ? static_cast<size_t>(Size) : 0);
    return R;
}

Failure TakeListing(int Id, Listing *L)
{
    *L = Listing{};
    L->CanCopy = true;
    RecordRoom B;
    struct msqid_ds Ds;
    // Room for what can wait now (the queue's bytes), not for the message
    // limit: the kernel allocates as much as a copy offers.
    int Rc = ReadState(Id, &Ds);
    B.Limit = MsgMax();
    if (Rc == 0 && Reserve(&B, Smaller(Ds.msg_cbytes > MSQ_MESSAGE_SIZE ? Ds.msg_cbytes : MSQ_MESSAGE_SIZE,
                                       B.Limit)) != 0)
        Rc = -ENOMEM;
    Failure F = Rc != 0 ? Failure::At(Phase::State, Rc) : Failure::None();
    for (int N = 0; !F.Failed() && N < ListingPasses && !L->Stable; ++N) {
        Pass T = L->Shown;
        L->Shown = L->Previous;
        L->Previous = T;
        F = OnePass(Id, L, &B);
        if (!L->CanCopy)
            L->Stable = SameState(L->Shown.Before, L->Shown.After);
        else if (!F.Failed() && N > 0)
            L->Stable = Agree(L->Previous, L->Shown);
    }
    Release(&B);
    return F;
}

void FreeListing(Listing *L)
{
    free(L->Shown.Bytes);
    free(L->Previous.Bytes);
    *L = Listing{};
}
