// SPDX-License-Identifier: MIT
#include "peek_queue.h"

#include "msg_max.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// The kernel's flag (Linux 3.8 on) for a receive that copies the record at a
// position and leaves it queued. Not every C library's headers name it
// (musl's do not); the value is the kernel's ABI, the same on every
// processor.
#ifndef MSG_COPY
#define MSG_COPY 040000
#endif

namespace {

// A copy is retried when the message limit moved under it; a limit that
// keeps moving ends the tries with the kernel's answer.
constexpr int CopyTries = 8;

// Raw receives of a record too large for the module: the queue's bytes in
// use may grow between the look and the receive, so a few tries, and a cut
// receive only after them.
constexpr int RawTries = 3;

long TypeOf(const RecordRoom &B)
{
    long T;
    memcpy(&T, B.Mem, sizeof T);
    return T;
}

const char *TextOf(const RecordRoom &B)
{
    return static_cast<const char *>(B.Mem) + sizeof(long);
}

size_t Smaller(size_t A, size_t B)
{
    return A < B ? A : B;
}

// The next room to offer after E2BIG: double, at most the limit.
size_t NextCap(size_t Cap, size_t Limit)
{
    return Smaller(Cap > Limit / 2 ? Limit : 2 * Cap, Limit);
}

} // namespace

Failure OpenQueue(const char *KeyFile, Queue *Q)
{
    Q->KeyFile = KeyFile;
    Q->Id = -1;
    Q->Key = ftok(KeyFile, MSQ_PROJECT_ID);
    if (Q->Key == -1)
        return Failure::At(Phase::KeyFile, -errno);
    Q->Id = msgget(Q->Key, 0);
    if (Q->Id < 0)
        return Failure::At(Phase::Queue, -errno);
    return Failure::None();
}

// IPC_STAT's only EINVAL, on an id that was valid when the queue was
// opened, is that the queue was removed since (EIDRM only while the removal
// is under way).
int ReadState(int Id, struct msqid_ds *Ds)
{
    if (msgctl(Id, IPC_STAT, Ds) == 0)
        return 0;
    return errno == EINVAL ? -EIDRM : -errno;
}

Failure LookAt(const char *KeyFile, Queue *Q, Look *L)
{
    *L = Look{false, {}};
    Failure F = OpenQueue(KeyFile, Q);
    if (F.Failed())
        return F.Err == -ENOENT ? Failure::None() : F;
    int Rc = ReadState(Q->Id, &L->Ds);
    if (Rc == -EIDRM) {
        L->Ds = {};
        return Failure::None();
    }
    if (Rc != 0)
        return Failure::At(Phase::State, Rc);
    L->Present = true;
    return Failure::None();
}

int Removed(int Id, int Err)
{
    if (Err != -EINVAL && Err != -EIDRM)
        return Err;
    struct msqid_ds Ds;
    return ReadState(Id, &Ds) == -EIDRM ? -EIDRM : Err;
}

bool SameState(const struct msqid_ds &A, const struct msqid_ds &B)
{
    return A.msg_qnum == B.msg_qnum && A.msg_cbytes == B.msg_cbytes &&
           A.msg_lspid == B.msg_lspid && A.msg_lrpid == B.msg_lrpid &&
           A.msg_stime == B.msg_stime && A.msg_rtime == B.msg_rtime;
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

void Release(RecordRoom *B)
{
    free(B->Mem);
    *B = RecordRoom::Empty();
}

int SizeForQueue(int Id, RecordRoom *B)
{
    struct msqid_ds Ds;
    int Rc = ReadState(Id, &Ds);
    if (Rc != 0)
        return Rc;
    B->Limit = MsgMax();
    size_t Cap = Ds.msg_cbytes > MSQ_MESSAGE_SIZE ? static_cast<size_t>(Ds.msg_cbytes)
                                                  : MSQ_MESSAGE_SIZE;
    return Reserve(B, Smaller(Cap, B->Limit));
}

Record Record::Copied(const RecordRoom &B, long Size)
{
    const char *Text = TextOf(B);
    auto Stored = static_cast<size_t>(Size);
    return {TypeOf(B), Size, Text, strnlen(Text, Stored), Stored, true, Size > MSQ_MESSAGE_SIZE,
            false};
}

Record Record::OverLimit()
{
    return {0, -1, nullptr, 0, 0, false, false, false};
}

Record Record::TakenRaw(const RecordRoom &B, long Size, bool Cut)
{
    Record R = Copied(B, Size);
    R.Raw = true;
    R.Truncated = Cut;
    return R;
}

// The kernel answers E2BIG when the room offered is smaller than the record:
// more room, up to the limit. It answers EINVAL when the limit was lowered
// below the room offered and the record does not fit the lowered limit: the
// limit is read again and the copy retried with that.
long CopyRecord(int Id, long Position, RecordRoom *B)
{
    for (int Try = 0;; ++Try) {
        size_t Offer = Smaller(B->Cap, B->Limit);
        ssize_t N = msgrcv(Id, B->Mem, Offer, Position, IPC_NOWAIT | MSG_COPY);
        if (N >= 0)
            return static_cast<long>(N);
        int Err = errno;
        if ((Err != E2BIG && Err != EINVAL) || Try == CopyTries)
            return Removed(Id, -Err);
        if (Err == E2BIG && Offer < B->Limit) {
            if (Reserve(B, NextCap(Offer, B->Limit)) != 0)
                return -ENOMEM;
            continue;
        }
        size_t Was = B->Limit;
        B->Limit = MsgMax();
        bool Lowered = Err == EINVAL && B->Limit < Offer;
        bool Raised = Err == E2BIG && B->Limit > Was;
        if (!Lowered && !Raised)
            return Removed(Id, -Err);
        if (Raised && Reserve(B, NextCap(Offer, B->Limit)) != 0)
            return -ENOMEM;
    }
}

// The take is a consumer's own receive (the oldest record of any type, room
// for MSQ_MESSAGE_SIZE bytes), made here rather than through the module so
// that the record's size is known: a record of a few bytes and one of 512
// can share their text, and only the size tells them apart.
// A foreign record over MSQ_MESSAGE_SIZE makes every consumer's receive fail
// with E2BIG and so blocks the consumer for good: it is taken raw, whole,
// with room for the queue's bytes in use, which count the oldest record too
// (the message limit may be far larger, and lowered since it was sent).
int TakeRecord(int Id, RecordRoom *Raw, Record *T)
{
    int Rc = Reserve(Raw, MSQ_MESSAGE_SIZE);
    if (Rc != 0)
        return Rc;
    ssize_t N = msgrcv(Id, Raw->Mem, MSQ_MESSAGE_SIZE, 0, IPC_NOWAIT);
    if (N >= 0) {
        *T = Record::Copied(*Raw, static_cast<long>(N));
        return 0;
    }
    if (errno != E2BIG)
        return Removed(Id, -errno);
    int Flags = IPC_NOWAIT;
    for (int Try = 0; Try <= RawTries && N < 0; ++Try) {
        struct msqid_ds Ds;
        if ((Rc = ReadState(Id, &Ds)) != 0)
            return Rc;
        auto Cap = static_cast<size_t>(Ds.msg_cbytes);
        // The last resort, and reported: a record larger than the room is
        // cut, so the room is one byte more than the queue held, and only a
        // record that fills it all can have been cut.
        if (Try == RawTries) {
            Flags |= MSG_NOERROR;
            ++Cap;
        }
        if ((Rc = Reserve(Raw, Cap)) != 0)
            return Rc;
        N = msgrcv(Id, Raw->Mem, Raw->Cap, 0, Flags);
        if (N < 0 && errno != E2BIG)
            return Removed(Id, -errno);
    }
    if (N < 0)
        return -E2BIG;
    bool Cut = (Flags & MSG_NOERROR) != 0 && static_cast<size_t>(N) == Raw->Cap;
    *T = Record::TakenRaw(*Raw, static_cast<long>(N), Cut);
    return 0;
}

// Every byte, and so the size: two records may show the same text and
// still differ in length or in what follows the text's end.
bool SameRecord(const Record &Copied, const Record &Taken)
{
    if (Taken.Truncated || !Copied.Copyable || !Taken.Copyable || Copied.Type != Taken.Type ||
        Copied.Size < 0 || Copied.Size != Taken.Size)
        return false;
    return Copied.Size == 0 || memcmp(Copied.Text, Taken.Text, static_cast<size_t>(Copied.Size)) == 0;
}
