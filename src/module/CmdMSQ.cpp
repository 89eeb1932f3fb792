// SPDX-License-Identifier: MIT
#include "CmdMSQ.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

// The consumer on the other end reads these exact bytes: a type word of the
// kernel's own width, then the text, with nothing in between.
static_assert(sizeof(long) == sizeof(MsqEventMessage::Mtype), "type word is the kernel's long");
static_assert(offsetof(MsqEventMessage, Message) == sizeof(long), "text follows the type word");
static_assert(sizeof(MsqEventMessage) == sizeof(long) + MSQ_MESSAGE_SIZE, "no padding");
// ftok puts the identifier's low byte at the top of the key: never 0, so a
// key is never IPC_PRIVATE, for which msgget would make a queue unasked.
static_assert((MSQ_PROJECT_ID & 0xff) != 0, "a key is never IPC_PRIVATE");

extern "C" int Msq_Open(const char *Name)
{
    struct stat St;
    if (stat(Name, &St) != 0) {
        // No O_TRUNC: a file that appears between stat and open (or the
        // target of a link planted there) must keep its contents. Only the
        // file's identity matters to ftok.
        int Fd = open(Name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (Fd < 0)
            return -errno;
        (void)close(Fd);
    }
    key_t Key = ftok(Name, MSQ_PROJECT_ID);
    if (Key == -1)
        return -errno;
    int MsqId = msgget(Key, IPC_CREAT | 0666);
    return MsqId < 0 ? -errno : MsqId;
}

// No stat-then-create: ftok fails with ENOENT on a missing key file, msgget
// without IPC_CREAT on a missing queue, and neither makes anything. msgget
// checks the access it is asked for (0400: read) as msgrcv will, so a queue
// the caller may not read is refused once, here.
extern "C" int Msq_OpenExisting(const char *Name)
{
    key_t Key = ftok(Name, MSQ_PROJECT_ID);
    if (Key == -1)
        return -errno;
    int MsqId = msgget(Key, 0400);
    return MsqId < 0 ? -errno : MsqId;
}

extern "C" int Msq_SendEvent(int MsqId, long EvType, const char *Message)
{
    if (MsqId < 0)
        return -1;
    if (Message == nullptr) {
        errno = EINVAL;
        return -1;
    }
    MsqEventMessage Rec;
    Rec.Mtype = EvType;
    // strncpy zero-fills the rest of the 511 bytes; the last byte is the
    // terminator that a text of 511 bytes or more would not bring.
    strncpy(Rec.Message, Message, MSQ_MESSAGE_SIZE - 1);
    Rec.Message[MSQ_MESSAGE_SIZE - 1] = '\0';
    return msgsnd(MsqId, &Rec, MSQ_MESSAGE_SIZE, IPC_NOWAIT);
}

// Both receives: the first record of any type, with Flags (IPC_NOWAIT or
// none) given to msgrcv.
static int ReceiveFirst(int MsqId, long *EvType, char *Message, int LenMessage, int Flags)
{
    // Refused before the receive so that no record is taken and then lost.
    if (Message == nullptr || LenMessage < 1)
        return -EINVAL;
    MsqEventMessage Rec;
    ssize_t Got = msgrcv(MsqId, &Rec, MSQ_MESSAGE_SIZE, 0, Flags);
    if (Got < 0)
        return -errno;
    if (EvType != nullptr)
        *EvType = Rec.Mtype;
    // A foreign sender may deliver fewer bytes and no terminator: never read
    // past what arrived, never write past the caller's last byte.
    size_t Limit = static_cast<size_t>(Got);
    if (Limit > static_cast<size_t>(LenMessage) - 1)
        Limit = static_cast<size_t>(LenMessage) - 1;
    size_t Len = strnlen(Rec.Message, Limit);
    memcpy(Message, Rec.Message, Len);
    memset(Message + Len, 0, static_cast<size_t>(LenMessage) - Len);
    return 0;
}

extern "C" int Msq_ReceiveEvent(int MsqId, long *EvType, char *Message, int LenMessage)
{
    return ReceiveFirst(MsqId, EvType, Message, LenMessage, IPC_NOWAIT);
}

// The kernel never restarts msgrcv after a signal handler ran, whatever
// SA_RESTART says: -EINTR reaches the caller, which decides whether to stop.
// A queue removed while waiting gives -EIDRM; one removed before, -EINVAL.
extern "C" int Msq_WaitEvent(int MsqId, long *EvType, char *Message, int LenMessage)
{
    return ReceiveFirst(MsqId, EvType, Message, LenMessage, 0);
}

namespace {
// POSIX, not std::mutex: a C program links this module without libstdc++.
// Statically initialised, so it is ready before main and never destroyed.
pthread_mutex_t MsqMutex = PTHREAD_MUTEX_INITIALIZER;
uint32_t MsqIsLock = 0;

// Holds MsqMutex for one read or update; nothing else runs under it.
class MsqGuard {
public:
    MsqGuard() { (void)pthread_mutex_lock(&MsqMutex); }
    ~MsqGuard() { (void)pthread_mutex_unlock(&MsqMutex); }
    MsqGuard(const MsqGuard &) = delete;
    MsqGuard &operator=(const MsqGuard &) = delete;
};
} // namespace

extern "C" void Msq_Lock(void)
{
    MsqGuard Held;
    ++MsqIsLock;
}

extern "C" void Msq_UnLock(void)
{
    MsqGuard Held;
    if (MsqIsLock != 0)
        --MsqIsLock;
}

extern "C" unsigned int Msq_IsLocked(void)
{
    MsqGuard Held;
    return MsqIsLock;
}
