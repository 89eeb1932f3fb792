// SPDX-License-Identifier: MIT
// The set-up both harnesses share, done once before the first input: they
// write IPC limits and under /var, so they run only where those are their
// own; then the harness's queue, keyed by a file named after the harness in
// the scratch directory, with room for records up to the message limit.
#include <cstdint>
#include <cstdlib>

#include "fuzz_queue.h"

namespace fuzzq {

int QueueId = -1;
size_t MsgMax = 0;

namespace {

void WriteSysctl(const char *Path, unsigned long Value)
{
    int Fd = open(Path, O_WRONLY | O_CLOEXEC);
    if (Fd < 0)
        return;
    std::string V = std::to_string(Value);
    (void)!write(Fd, V.data(), V.size());
    close(Fd);
}

unsigned long ReadSysctl(const char *Path)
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

} // namespace
} // namespace fuzzq

extern "C" int LLVMFuzzerInitialize(int *, char ***Argv)
{
    if (!InPrivateNamespace()) {
        fprintf(stderr, "run me through scripts/ns-run: I own /var and the IPC namespace\n");
        exit(2);
    }
    fuzzq::WriteSysctl("/proc/sys/kernel/msgmax", fuzzq::Ceiling);
    fuzzq::WriteSysctl("/proc/sys/kernel/msgmnb", 4 * fuzzq::Ceiling); // before the queue exists
    fuzzq::MsgMax = fuzzq::ReadSysctl("/proc/sys/kernel/msgmax");
    if (fuzzq::MsgMax == 0 || fuzzq::MsgMax > fuzzq::Ceiling)
        fuzzq::MsgMax = fuzzq::Ceiling;
    const char *Name = strrchr((*Argv)[0], '/');
    const std::string KeyFile =
        std::string(ScratchDir()) + "/" + (Name != nullptr ? Name + 1 : (*Argv)[0]) + ".MSQ";
    fuzzq::QueueId = Msq_Open(KeyFile.c_str());
    if (fuzzq::QueueId < 0)
        fuzzq::Fail("Msq_Open");
    fprintf(stderr, "%s: records up to %zu bytes\n", KeyFile.c_str(), fuzzq::MsgMax);
    return 0;
}
