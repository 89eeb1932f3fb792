// What both fuzz harnesses share: the refusal to run outside the private
// namespace, one queue per process with room for records up to the
// message limit, and raw access that bypasses the module.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CmdMSQ.h"
#include "private_ns.h"

namespace fuzzq {

// The largest record a harness sends. msgmax is raised to it (it is a
// limit of the private IPC namespace) when the kernel lets us; otherwise
// records stop at whatever msgmax is.
constexpr size_t Ceiling = 65536;

struct RawRecord {
    long Mtype;
    char Text[Ceiling];
};

// Stops the run with a message; libFuzzer keeps the input that did it.
[[noreturn]] inline void Fail(const char *What)
{
    fprintf(stderr, "FUZZ CHECK FAILED: %s\n", What);
    abort();
}

inline void WriteSysctl(const char *Path, unsigned long Value)
{
    int Fd = open(Path, O_WRONLY | O_CLOEXEC);
    if (Fd < 0)
        return;
    std::string V = std::to_string(Value);
    (void)!write(Fd, V.data(), V.size());
    close(Fd);
}

inline unsigned long ReadSysctl(const char *Path)
{
    unsigned long V = 0;
    FILE *F = fopen(Path, "r");
    if (F != nullptr) {
        if (fscanf(F, "%lu", &V) != 1)
            V = 0;
        fclose(F);
    }
    return V;
}

// Called from LLVMFuzzerInitialize, before any input: the harness writes
// IPC limits and under /var, so it runs only where those are its own.
inline void RequirePrivateNamespace()
{
    if (!InPrivateNamespace()) {
        fprintf(stderr, "run me through scripts/ns-run: I own /var and the IPC namespace\n");
        exit(2);
    }
}

// The harness's queue, keyed by the file Name in the scratch directory and
// made on first use; MsgMax receives the message limit.
inline int Queue(const char *Name, size_t &MsgMax)
{
    static int Id = -1;
    static size_t Max = 0;
    if (Id < 0) {
        WriteSysctl("/proc/sys/kernel/msgmax", Ceiling);
        WriteSysctl("/proc/sys/kernel/msgmnb", 4 * Ceiling); // before the queue exists
        Max = ReadSysctl("/proc/sys/kernel/msgmax");
        if (Max == 0 || Max > Ceiling)
            Max = Ceiling;
        const std::string KeyFile = std::string(ScratchDir()) + "/" + Name;
        Id = Msq_Open(KeyFile.c_str());
        if (Id < 0)
            Fail("Msq_Open");
        fprintf(stderr, "%s: records up to %zu bytes\n", KeyFile.c_str(), Max);
    }
    MsgMax = Max;
    return Id;
}

// Takes the head record raw, whatever its size; false when there is none.
inline bool RawTake(int Id, RawRecord &R, ssize_t &Got)
{
    Got = msgrcv(Id, &R, sizeof R.Text, 0, IPC_NOWAIT | MSG_NOERROR);
    return Got >= 0;
}

} // namespace fuzzq
